/*
 * Sends the packet structs through the codec and checks what comes back, for good input and for
 * damaged input. A visitor fills structs with seeded random values; wrappers around them drop
 * tags, add unknown ones or keep a shorter field list, which stands for peers with other layouts.
 * One helper encodes a value to bytes and reads it with a second packet object, so nothing is
 * shared between writer and reader but those bytes. The later tests cut or forge the bytes and
 * expect a codec exception or, through decodePacketValue, an untouched target.
 */
#include "packets/packets.h"

#include "codec/tlv_exception.h"
#include "codec/tlv_input_stream.h"
#include "codec/tlv_output_stream.h"
#include "codec/uni_attribute.h"
#include "packets/packet_value.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

namespace kiln {
namespace {

// Fills every field of a struct with random values of every integer width and strings on both
// sides of the 256-byte boundary.
class Randomizer {
 public:
  // A fixed seed makes a failure repeatable with the same standard library. The algorithm of
  // uniform_int_distribution differs between libraries, so no test may expect a particular random
  // value.
  explicit Randomizer(uint32_t seed) : rng_(seed) {}

  // The flag (kRequired, kOptional or kOmittedWhenDefault) does not matter here.
  template <class Flag>
  void operator()(uint8_t, int8_t& v, Flag) {
    // The cast keeps the low 8 bits, so the extremes turn into small values here: INT32_MAX
    // becomes -1 and INT32_MIN becomes 0.
    v = static_cast<int8_t>(int32());
  }
  template <class Flag>
  void operator()(uint8_t, int16_t& v, Flag) {
    v = static_cast<int16_t>(int32());
  }
  template <class Flag>
  void operator()(uint8_t, int32_t& v, Flag) {
    v = int32();
  }
  template <class Flag>
  void operator()(uint8_t, std::string& v, Flag) {
    v = text();
  }
  template <class Flag>
  void operator()(uint8_t, Bytes& v, Flag) {
    std::string t = text();
    v.assign(t.begin(), t.end());
  }
  template <TlvStruct T, class Flag>
  void operator()(uint8_t, T& v, Flag) {
    // A nested struct is visited with this same object, so its fields continue the one random
    // sequence.
    T::fields(v, *this);
  }
  template <TlvStruct T, class Flag>
  void operator()(uint8_t, std::vector<T>& v, Flag) {
    // Gives 0 to 3 elements, so empty lists occur too.
    v.resize(below(4));
    for (T& element : v) T::fields(element, *this);
  }

  template <TlvStruct T>
  T make() {
    T value;
    T::fields(value, *this);
    return value;
  }

 private:
  // `n` must not be 0. The slight bias of the modulo does not matter for test data.
  uint32_t below(uint32_t n) { return rng_() % n; }
  int32_t between(int32_t low, int32_t high) {
    return std::uniform_int_distribution<int32_t>(low, high)(rng_);
  }
  // Picks one of five ranges first. A uniform draw over all 32 bits would fit in one byte only
  // about once in 16.7 million draws, and the narrow widths would go untested.
  int32_t int32() {
    switch (below(5)) {
      case 0:
        return 0;
      case 1:
        return between(-128, 127);
      case 2:
        return between(-32768, 32767);
      case 3:
        return between(INT32_MIN, INT32_MAX);
      default:
        return below(2) ? INT32_MIN : INT32_MAX;
    }
  }
  std::string text() {
    // About a third of the strings are empty by choice, a third have 0 to 255 bytes and a third
    // 256 to 655.
    size_t size = below(3) == 0 ? 0 : below(2) ? below(256) : 256 + below(400);
    std::string s(size, '\0');
    // Any byte value may occur, zero included, so a reader that stopped at a terminator or
    // expected valid UTF-8 would fail the comparison.
    for (char& c : s) c = static_cast<char>(below(256));
    return s;
  }

  std::mt19937 rng_;
};

// Writes a struct with chosen tags left out, as an older or leaner writer would.
template <class T>
struct Omitting {
  static constexpr const char* kTypeName = T::kTypeName;
  T value;
  std::set<int> omitted;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    // Stands between T::fields and the real visitor `f` and passes on only the tags to keep.
    // Nested structs are handed to `f` whole, so `omitted` applies to the outermost struct alone.
    auto kept = [&](uint8_t tag, const auto& v, auto required) {
      if (!self.omitted.count(tag)) f(tag, v, required);
    };
    T::fields(self.value, kept);
  }
};

// Writes a struct followed by fields of tags no reader knows, with two-byte heads. The later
// fields are constants of the writer rather than members: as members beside `value`, GCC 12 at
// -O3 reports the string of `nested` maybe-uninitialized on the cleanup path of the copy.
template <class T>
struct WithLaterTags {
  static constexpr const char* kTypeName = T::kTypeName;
  T value;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    // The added values differ in kind (long string, struct, list, bytes, integer), so a reader has
    // to skip each of these forms.
    static const std::string note(300, 'n');
    static const VirusFeature nested{-5, "inner"};
    static const std::vector<std::string> names{"a", "b"};
    static const Bytes raw{1, 2, 3};
    static const int32_t big = 1 << 30;
    // The struct's own fields go first to keep the tags ascending. The highest tag in use is 14,
    // in VirusInfo; a struct that gains a field with tag 15 would collide with the extra ones
    // below.
    T::fields(self.value, f);
    f(15, note, kOptional);
    f(20, nested, kOptional);
    f(99, names, kOptional);
    f(200, raw, kOptional);
    f(255, big, kOptional);
  }
};

// `Written` and `Read` may be different types, which is how the tests pair a writer of one layout
// with a reader of another. Codec exceptions pass through to the caller.
template <class Written, class Read>
void roundTrip(const char* key, const Written& written, Read& read) {
  UniAttribute out;
  out.put(key, written);
  Bytes bytes = out.encode();
  UniAttribute in;
  in.decode(bytes);
  in.get(key, read);
}

template <class T>
void expectRoundTrips(const char* key, uint32_t seed) {
  // One generator serves all 40 rounds, so each round continues the sequence instead of repeating
  // the first struct.
  Randomizer random(seed);
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    T written = random.make<T>();
    T read;
    roundTrip(key, written, read);
    EXPECT_EQ(read, written);
    // The same value again, now followed by unknown tags: the reader must skip them and still
    // arrive at an equal struct.
    T readPastLaterTags;
    roundTrip(key, WithLaterTags<T>{written}, readPastLaterTags);
    EXPECT_EQ(readPastLaterTags, written);
  }
}

TEST(PacketsTest, EveryExchangedStructRoundTrips) {
  expectRoundTrips<ApkKey>(kApkKeyKey, 1);
  expectRoundTrips<AvScanResult>(kScanResultKey, 2);
  expectRoundTrips<VirusClientInfo>(kClientInfoKey, 3);
  expectRoundTrips<VirusServerInfo>(kServerInfoKey, 4);
  // The keys "f" and "v" are arbitrary; these two structs normally travel inside a list or another
  // struct.
  expectRoundTrips<VirusFeature>("f", 5);
  expectRoundTrips<VirusInfo>("v", 6);
}

TEST(PacketsTest, VirusInfoListRoundTripsPastLaterTags) {
  Randomizer random(7);
  std::vector<VirusInfo> list(5);
  std::vector<WithLaterTags<VirusInfo>> extended;
  for (VirusInfo& info : list) {
    info = random.make<VirusInfo>();
    // Every element carries the extra tags, so the reader has to skip to the end of one record
    // before it can find the start of the next.
    extended.push_back({info});
  }
  std::vector<VirusInfo> read;
  roundTrip(kVirusListKey, list, read);
  EXPECT_EQ(read, list);
  // Without this, the result of the first read could satisfy the second comparison.
  read.clear();
  roundTrip(kVirusListKey, extended, read);
  EXPECT_EQ(read, list);
}

TEST(PacketsTest, TypedFormNamesFollowTheModulePrefix) {
  EXPECT_EQ(TlvTypeName<ApkKey>::get(), "ORBIS.ApkKey");
  EXPECT_EQ(TlvTypeName<AvScanResult>::get(), "ORBIS.AvScanResult");
  EXPECT_EQ(TlvTypeName<VirusClientInfo>::get(), "ORBIS.VirusClientInfo");
  EXPECT_EQ(TlvTypeName<VirusServerInfo>::get(), "ORBIS.VirusServerInfo");
  EXPECT_EQ(TlvTypeName<std::vector<VirusInfo>>::get(), "list<ORBIS.VirusInfo>");
}

TEST(PacketsTest, ApkKeyWithoutPathAndNumberDecodesToDefaults) {
  ApkKey full = Randomizer(8).make<ApkKey>();
  // Both optional fields get values other than their defaults. Random ones could be empty or 0,
  // and leaving them out would then prove nothing.
  full.apkPath = "/data/app/x.apk";
  full.number7 = 77;
  ApkKey read;
  read.apkPath = "";
  roundTrip(kApkKeyKey, Omitting<ApkKey>{full, {6, 7}}, read);
  ApkKey expected = full;
  expected.apkPath.clear();
  expected.number7 = 0;
  EXPECT_EQ(read, expected);
}

// A complete analysis leaves tags 8 and 9 out: the bytes are those of a writer that knows only
// tags 0 to 7, so callers built before them see no change. Each tag is written once it is set.
TEST(PacketsTest, AnalysisStatusIsWrittenOnlyWhenNotComplete) {
  AvScanResult result = Randomizer(10).make<AvScanResult>();
  result.analysisStatus = kAnalysisComplete;
  result.analysisReason.clear();
  UniAttribute plain;
  // The reference bytes: tags 8 and 9 are held back by the wrapper, whatever the codec would
  // decide about defaults.
  plain.put(kScanResultKey, Omitting<AvScanResult>{result, {8, 9}});
  UniAttribute current;
  current.put(kScanResultKey, result);
  const Bytes completeBytes = current.encode();
  EXPECT_EQ(completeBytes, plain.encode());

  // Covers the status alone, the reason alone and both together. The second case shows that a
  // reason is written even when the status is 0; the third combines two bits, 4 | 16 = 20.
  for (const auto& [status, reason] :
       {std::pair{kAnalysisDexSkipped, ""}, std::pair{0, "note"},
        std::pair{kAnalysisLimitReached | kAnalysisOutOfMemory, "out of memory"}}) {
    SCOPED_TRACE(reason);
    AvScanResult marked = result;
    marked.analysisStatus = status;
    marked.analysisReason = reason;
    AvScanResult read;
    roundTrip(kScanResultKey, marked, read);
    EXPECT_EQ(read, marked);
    UniAttribute packet;
    packet.put(kScanResultKey, marked);
    EXPECT_GT(packet.encode().size(), completeBytes.size());
  }
}

TEST(PacketsTest, MissingRequiredFieldNamesItsTag) {
  struct Case {
    int tag;
    const char* message;
  } cases[] = {
      {0, "require field not exist, tag: 0"},
      {3, "require field not exist, tag: 3"},
      {5, "require field not exist, tag: 5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tag);
    ApkKey read;
    try {
      // Every field of the default ApkKey is empty or 0, yet with tag 3 left out the error names 3
      // and not 0: required fields are written even at their defaults.
      roundTrip(kApkKeyKey, Omitting<ApkKey>{ApkKey{}, {c.tag}}, read);
      FAIL() << "no exception";
    } catch (const TlvDecodeRequireNotExist& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  VirusServerInfo server;
  try {
    roundTrip(kServerInfoKey, Omitting<VirusServerInfo>{VirusServerInfo{}, {1}}, server);
    FAIL() << "no exception";
  } catch (const TlvDecodeRequireNotExist& e) {
    // The message for an int8 field ends in a period, unlike those for the string and int32 fields
    // above.
    EXPECT_STREQ(e.what(), "require field not exist, tag: 1.");  // int8 field
  }
}

// VirusServerInfo as readers and writers knew it before tag 7.
struct ServerInfoBeforeSignatures {
  static constexpr const char* kTypeName = VirusServerInfo::kTypeName;
  // Holds the current struct but visits only tags 0 to 6, so the signature is neither written nor
  // read through this type.
  VirusServerInfo value;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.value.text0, kRequired);
    f(1, self.value.number1, kRequired);
    f(2, self.value.number2, kRequired);
    f(3, self.value.dataVersion, kRequired);
    f(4, self.value.text4, kRequired);
    f(5, self.value.text5, kRequired);
    f(6, self.value.text6, kRequired);
  }
};

TEST(PacketsTest, UpdateSignatureIsWrittenOnlyWhenPresentAndSkippedByOlderReaders) {
  VirusServerInfo unsigned_ = Randomizer(10).make<VirusServerInfo>();
  unsigned_.updateSignature.clear();
  UniAttribute current;
  current.put(kServerInfoKey, unsigned_);
  UniAttribute older;
  older.put(kServerInfoKey, ServerInfoBeforeSignatures{unsigned_});
  // Equal bytes, not just equal values: an unsigned packet must look the same as one from a writer
  // without tag 7.
  EXPECT_EQ(current.encode(), older.encode());

  VirusServerInfo readUnsigned;
  roundTrip(kServerInfoKey, ServerInfoBeforeSignatures{unsigned_}, readUnsigned);
  EXPECT_EQ(readUnsigned, unsigned_);

  VirusServerInfo signed_ = unsigned_;
  // Has the length of a signature record but arbitrary content, which is enough because the codec
  // only carries the bytes.
  signed_.updateSignature = Bytes(84, 0xA5);
  ServerInfoBeforeSignatures readByOlder;
  roundTrip(kServerInfoKey, signed_, readByOlder);
  // The older reader skips tag 7, so its signature stays empty and the rest matches the unsigned
  // struct.
  EXPECT_EQ(readByOlder.value, unsigned_);
  VirusServerInfo readSigned;
  roundTrip(kServerInfoKey, signed_, readSigned);
  EXPECT_EQ(readSigned, signed_);
}

TEST(PacketsTest, VirusInfoWithoutOptionalTagsKeepsZeroes) {
  VirusInfo full = Randomizer(9).make<VirusInfo>();
  // A value other than 0, so that the missing tag 9 shows in the first record.
  full.action = 2;
  // The first record lacks only the action, the second all optional tags. In one list they also
  // show that a field read for one record does not carry over to the next.
  std::vector<Omitting<VirusInfo>> written = {{full, {9}},
                                              {full, {6, 7, 8, 9, 10, 11, 12, 13, 14}}};
  std::vector<VirusInfo> read;
  roundTrip(kVirusListKey, written, read);
  ASSERT_EQ(read.size(), 2u);
  VirusInfo noAction = full;
  noAction.action = 0;
  EXPECT_EQ(read[0], noAction);
  // Copies tags 0 to 5 only; the other fields keep the defaults that the reader must produce.
  VirusInfo requiredOnly;
  requiredOnly.id = full.id;
  requiredOnly.name1 = full.name1;
  requiredOnly.number2 = full.number2;
  requiredOnly.flag3 = full.flag3;
  requiredOnly.text4 = full.text4;
  requiredOnly.features = full.features;
  EXPECT_EQ(read[1], requiredOnly);
}

// A VirusFeature whose code travels as an int32 field.
struct WideFeature {
  static constexpr const char* kTypeName = "ORBIS.VirusFeature";
  int32_t code = 0;
  std::string text;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.code, kRequired);
    f(1, self.text, kRequired);
  }
};

TEST(PacketsTest, FeatureCodeReadsFromInt32FieldsThatFitSixteenBits) {
  // Includes both ends of the int16 range, which must still be accepted.
  for (int32_t code : {0, 7, -100, 17385, -32768, 32767}) {
    SCOPED_TRACE(code);
    VirusFeature read;
    roundTrip("f", WideFeature{code, "t"}, read);
    EXPECT_EQ(read, (VirusFeature{static_cast<int16_t>(code), "t"}));
  }
  // One step beyond each end, and 1 << 20, whose low 16 bits are all 0. A plain cast would turn
  // these into -32768, 32767 and 0 without notice, so the reader has to refuse them.
  for (int32_t code : {32768, -32769, 1 << 20}) {
    SCOPED_TRACE(code);
    VirusFeature read;
    try {
      roundTrip("f", WideFeature{code, "t"}, read);
      FAIL() << "no exception";
    } catch (const TlvDecodeMismatch& e) {
      EXPECT_STREQ(e.what(), "read 'Short' type mismatch, tag: 0, get type: 2.");
    }
  }
}

Bytes samplePacket() {
  // The fixed seed makes every call return the same bytes.
  Randomizer random(10);
  UniAttribute packet;
  packet.put(kApkKeyKey, random.make<ApkKey>());
  packet.put(kServerInfoKey, random.make<VirusServerInfo>());
  std::vector<VirusInfo> list(3);
  for (VirusInfo& info : list) {
    info = random.make<VirusInfo>();
    // Guarantees each record at least one feature with a string longer than 255 bytes, since the
    // random list may be empty.
    info.features.push_back({17390, std::string(260, 'z')});
  }
  packet.put(kVirusListKey, list);
  return packet.encode();
}

// Decodes then reads every value; true when a codec error was thrown.
bool failsToDecode(const Bytes& bytes) {
  try {
    UniAttribute packet;
    packet.decode(bytes);
    ApkKey key;
    VirusServerInfo server;
    std::vector<VirusInfo> list;
    // Decoding the packet alone is not enough: a fault inside a value shows only when that value
    // is read. Exceptions of other types are not caught and fail the test.
    packet.get(kApkKeyKey, key);
    packet.get(kServerInfoKey, server);
    packet.get(kVirusListKey, list);
  } catch (const TlvDecodeException&) {
    return true;
  }
  return false;
}

// What the entry points read: the value when the packet gives it, else the caller's value as it
// was, whatever step fails.
TEST(PacketsTest, PacketValueIsReadOrLeavesTheCallersValue) {
  VirusServerInfo sent;
  sent.text0 = "server";
  sent.dataVersion = 20260115;
  UniAttribute packet;
  packet.put(kServerInfoKey, sent);
  packet.put(kVirusListKey, std::vector<VirusInfo>(2));
  const Bytes good = packet.encode();
  // Lacks just the last byte.
  const Bytes cut(good.begin(), good.end() - 1);
  const Bytes junk = {0x01, 0x02, 0x03};
  const struct {
    const char* name;
    Bytes bytes;
    const char* key;
    bool read;
  } cases[] = {
      {"the value", good, kServerInfoKey, true},
      {"no such key", good, kApkKeyKey, false},
      {"a value of another shape", good, kVirusListKey, false},
      {"a packet cut short", cut, kServerInfoKey, false},
      {"no packet", junk, kServerInfoKey, false},
      {"nothing", {}, kServerInfoKey, false},
  };
  VirusServerInfo before;
  // Differs from both the default 0 and the sent value, so a failed read that reset the target
  // would be noticed.
  before.dataVersion = 7;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VirusServerInfo got = before;
    EXPECT_EQ(decodePacketValue(c.bytes, c.key, got), c.read);
    EXPECT_EQ(got, c.read ? sent : before);
  }
}

TEST(PacketsTest, PacketCutAtAnyByteThrowsACodecError) {
  Bytes whole = samplePacket();
  // The uncut packet must decode, or the failures below would say nothing about the cuts.
  ASSERT_FALSE(failsToDecode(whole));
  for (size_t size = 0; size < whole.size(); ++size) {
    // An exact-size copy, so that any read past the end is a sanitizer error.
    Bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_TRUE(failsToDecode(cut)) << "cut at " << size;
  }
}

TEST(PacketsTest, ValueCutAtAnyByteThrowsACodecError) {
  UniAttribute whole;
  whole.decode(samplePacket());
  for (const auto& [key, value] : whole.simpleData()) {
    SCOPED_TRACE(key);
    for (size_t size = 0; size < value.size(); ++size) {
      // A fresh copy for each size, so exactly one value is short and the others are whole.
      std::map<std::string, Bytes> entries = whole.simpleData();
      entries[key].resize(size);
      // Asks for the spare capacity to be dropped, so a read past the cut is more likely to leave
      // the allocation.
      entries[key].shrink_to_fit();
      TlvOutputStream out;
      // The map is written anew around the shortened value, so the fault lies inside the value and
      // not in the packet around it.
      out.writeBytesMap(entries, 0);
      EXPECT_TRUE(failsToDecode(out.toBytes())) << "cut at " << size;
    }
  }
}

TEST(PacketsTest, HostileValuesThrowWithoutAllocatingOrRecursing) {
  Bytes nestedInApkKey = {0x0A, 0x06, 0x00, 0x16, 0x00, 0x26, 0x00, 0x36, 0x00, 0x4C, 0x5C};
  // Far more bytes than the reader may follow: the expected message stops it at depth 65.
  nestedInApkKey.insert(nestedInApkKey.end(), 10000, 0x8A);
  struct Case {
    const char* name;
    const char* key;
    Bytes value;
    const std::type_info& type;
    const char* message;
  } cases[] = {
      {"huge record count",
       kVirusListKey,
       {0x09, 0x02, 0x7F, 0xFF, 0xFF, 0xFF, 0x0A, 0x0B},
       typeid(TlvDecodeInvalidValue),
       "invalid size, tag: 0, type: 9, size: 2147483647"},
      {"huge feature count",
       kVirusListKey,
       {0x09, 0x00, 0x01, 0x0A, 0x0C, 0x16, 0x00, 0x2C, 0x3C, 0x46, 0x00, 0x59, 0x02, 0x10, 0x00,
        0x00, 0x00, 0x0B},
       typeid(TlvDecodeInvalidValue),
       "invalid size, tag: 5, type: 9, size: 268435456"},
      {"huge string length",
       kApkKeyKey,
       {0x0A, 0x07, 0x7F, 0x00, 0x00, 0x00, 'a'},
       typeid(TlvDecodeInvalidValue),
       "invalid string size, tag: 0, size: 2130706432"},
      {"deep unknown field", kApkKeyKey, nestedInApkKey, typeid(TlvDecodeInvalidValue),
       "nesting too deep, depth: 65"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlvOutputStream out;
    out.writeBytesMap({{c.key, c.value}}, 0);
    UniAttribute packet;
    // Outside the try block on purpose: the packet itself must decode, and the error has to come
    // from reading the value.
    packet.decode(out.bytes());
    try {
      // Compared as a string, because == on two char pointers would compare addresses.
      if (std::string(c.key) == kVirusListKey) {
        std::vector<VirusInfo> list;
        packet.get(c.key, list);
      } else {
        ApkKey key;
        packet.get(c.key, key);
      }
      // Unlike FAIL, this does not leave the test, so the remaining cases still run.
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // Compares the exact dynamic type; an exception of a base or derived class would not do.
      EXPECT_EQ(std::string(typeid(e).name()), c.type.name());
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

}  // namespace
}  // namespace kiln
