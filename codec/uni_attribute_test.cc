/*
 * Checks UniAttribute in both forms: the packet bytes, round trips through encode() and decode(),
 * and the exact error texts of get(). The small structs below share one field layout but carry
 * different type names, which the simple form ignores and the typed form uses as the second map
 * key. Version 2 stands for the typed form throughout.
 */
#include "codec/uni_attribute.h"

#include "codec/tlv_exception.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

namespace kiln {
namespace {

struct Item {
  static constexpr const char* kTypeName = "Test.Item";
  int32_t id = 0;
  std::string name;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.id, kRequired);
    f(1, self.name, kOptional);
  }
  bool operator==(const Item&) const = default;
};

// Same fields as Item under other type names.
struct OtherItem : Item {
  // Hides Item's name while fields() is inherited, so the encoded bytes equal an Item's and only
  // the typed lookup tells them apart.
  static constexpr const char* kTypeName = "Test.Other";
};
struct WildItem : Item {
  // In byte order '?' comes before letters, so this name sorts ahead of "Test.Item" and
  // "Test.Other".
  static constexpr const char* kTypeName = "Test.?";
};
struct EarlyItem : Item {
  // Sorts ahead of the "Test." names, which lets it displace the wildcard as the smallest.
  static constexpr const char* kTypeName = "A.Early";
};

void expectRuntimeError(const std::function<void()>& call, const std::string& message) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const std::exception& e) {
    // Compares the dynamic type, so an exception merely derived from std::runtime_error fails the
    // check.
    EXPECT_EQ(std::string(typeid(e).name()), typeid(std::runtime_error).name());
    EXPECT_EQ(e.what(), message);
  }
}

// Both forms are a map under tag 0, so without entries they give the same bytes: head 0x08, then
// count zero as 0x0C.
TEST(UniAttributeTest, EmptyPacketEncodesAsMapHeadAndZeroCount) {
  for (int16_t version : {int16_t{3}, int16_t{2}}) {
    SCOPED_TRACE(version);
    UniAttribute packet(version);
    EXPECT_EQ(packet.encode(), (Bytes{0x08, 0x0C}));
  }
}

// Values are byte strings holding a complete field: int32 0 is one byte (0x0C), int32 1 is two,
// and the Item seven, from 0x0A to 0x0B.
TEST(UniAttributeTest, SimpleFormWritesKeysInAscendingOrderAndValuesUnderTagZero) {
  UniAttribute packet;
  packet.put("b", int32_t{1});
  packet.put("ab", Item{2, "x"});
  packet.put("a", int32_t{0});
  EXPECT_EQ(packet.encode(), (Bytes{0x08, 0x00, 0x03,                                //
                                    0x06, 0x01, 'a',  0x1D, 0x00, 0x00, 0x01, 0x0C,  //
                                    0x06, 0x02, 'a',  'b',  0x1D, 0x00, 0x00, 0x07,  //
                                    0x0A, 0x00, 0x02, 0x16, 0x01, 'x',  0x0B,        //
                                    0x06, 0x01, 'b',  0x1D, 0x00, 0x00, 0x02, 0x00, 0x01}));
}

TEST(UniAttributeTest, SimpleFormRoundTripsAndPutReplaces) {
  UniAttribute packet;
  // The 400-byte name needs the four-byte string length, and -70000 a full int32.
  std::vector<Item> items = {{1, std::string(400, 'n')}, {-70000, ""}};
  packet.put("one", Item{5, "first"});
  packet.put("one", Item{6, "second"});
  packet.put("list", items);
  EXPECT_EQ(packet.simpleData().size(), 2u);
  Bytes bytes = packet.encode();

  UniAttribute decoded;
  // An entry from before decode() must be gone afterwards, as the last check shows.
  decoded.put("stale", int32_t{1});
  decoded.decode(bytes);
  EXPECT_EQ(decoded.simpleData(), packet.simpleData());
  Item one;
  std::vector<Item> list;
  decoded.get("one", one);
  decoded.get("list", list);
  EXPECT_EQ(one, (Item{6, "second"}));
  EXPECT_EQ(list, items);
  expectRuntimeError([&] { decoded.get("stale", one); }, "UniAttribute not found key:stale");
}

TEST(UniAttributeTest, GetOfAnAbsentKeyNamesTheKey) {
  UniAttribute packet;
  Item item;
  expectRuntimeError([&] { packet.get("ak", item); }, "UniAttribute not found key:ak");
}

// The value 7 was narrowed to int8, so its head has type 0, the type the message reports; neither
// a string nor a struct can be read from it.
TEST(UniAttributeTest, GetPassesDecodeErrorsOn) {
  UniAttribute packet;
  packet.put("n", int32_t{7});
  std::string text;
  EXPECT_THROW(packet.get("n", text), TlvDecodeMismatch);
  Item item;
  try {
    packet.get("n", item);
    FAIL() << "no exception";
  } catch (const TlvDecodeMismatch& e) {
    EXPECT_STREQ(e.what(), "read 'struct' type mismatch, tag: 0, get type: 0.");
  }
}

TEST(UniAttributeTest, DecodeWithoutAFieldAtTagZeroRequiresIt) {
  // No bytes at all, a map under tag 1 instead of 0, and a bare struct end: none offers a field at
  // tag 0.
  const Bytes cases[] = {{}, {0x18, 0x0C}, {0x0B}};
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(bytes.size());
    UniAttribute packet;
    try {
      packet.decode(bytes);
      FAIL() << "no exception";
    } catch (const TlvDecodeRequireNotExist& e) {
      EXPECT_STREQ(e.what(), "require field not exist, tag: 0");
    }
  }
}

TEST(UniAttributeTest, TypedFormKeepsValuesPerTypeName) {
  UniAttribute packet(2);
  packet.put("k", Item{1, "i"});
  packet.put("k", OtherItem{});
  // Replaces the first Item, as key and type name both match; OtherItem stays beside it, leaving
  // two names under "k".
  packet.put("k", Item{2, "j"});
  packet.put("l", std::vector<Item>{{3, ""}});
  ASSERT_EQ(packet.typedData().at("k").size(), 2u);
  EXPECT_EQ(packet.typedData().at("l").begin()->first, "list<Test.Item>");
  Bytes bytes = packet.encode();
  // The prefix covers the outer count 2 ("k" and "l"), key "k", the inner count 2, and the head
  // and length 9 of "Test.Item".
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 11),
            (Bytes{0x08, 0x00, 0x02, 0x06, 0x01, 'k', 0x18, 0x00, 0x02, 0x06, 0x09}));

  UniAttribute decoded(2);
  decoded.decode(bytes);
  EXPECT_EQ(decoded.typedData(), packet.typedData());
  Item item;
  std::vector<Item> list;
  decoded.get("k", item);
  decoded.get("l", list);
  EXPECT_EQ(item, (Item{2, "j"}));
  EXPECT_EQ(list, (std::vector<Item>{{3, ""}}));
}

TEST(UniAttributeTest, TypedGetTakesAWildcardOnlyWhenItIsTheSmallestName) {
  UniAttribute packet(2);
  packet.put("wild", WildItem{{4, "w"}});
  packet.put("wild", OtherItem{{5, "o"}});
  packet.put("tame", OtherItem{{6, "o"}});
  // Here "A.Early" is smallest and has no '?', so the lookup fails although "Test.?" is stored
  // too.
  packet.put("early", EarlyItem{});
  packet.put("early", WildItem{});
  Item item;
  packet.get("wild", item);
  EXPECT_EQ(item, (Item{4, "w"}));
  expectRuntimeError([&] { packet.get("absent", item); },
                     "UniAttribute not found key:absent,type:Test.Item");
  expectRuntimeError([&] { packet.get("tame", item); },
                     "UniAttribute type match fail,key:tame,type:Test.Item,may be:Test.Other");
  expectRuntimeError([&] { packet.get("early", item); },
                     "UniAttribute type match fail,key:early,type:Test.Item,may be:A.Early");
}

// put() stores a type name with every value, so this state is built by decoding; the message then
// ends at the comma, with no "may be:".
TEST(UniAttributeTest, TypedGetOfAKeyWithoutTypesSaysNoAlternative) {
  // One entry "k" whose type map is empty.
  Bytes bytes = {0x08, 0x00, 0x01, 0x06, 0x01, 'k', 0x18, 0x0C};
  UniAttribute packet(2);
  packet.decode(bytes);
  Item item;
  expectRuntimeError([&] { packet.get("k", item); },
                     "UniAttribute type match fail,key:k,type:Test.Item,");
}

}  // namespace
}  // namespace kiln
