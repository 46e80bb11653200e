/*
 * Runs isX509Name and sameX509Name over tables of encoded names and holds their answers against
 * OpenSSL's. Rows are written with cn, o and wide, which make Value entries, and name nests these
 * into the SEQUENCE and SET elements of a Name. The helpers do not check a value's bytes against
 * its tag, so the same path builds well-formed and malformed names. Each row is then also decoded
 * by OpenSSL, and its expectations cover both libraries, including the rows where the two are
 * meant to differ.
 */
#include "crypto/x509_name.h"

#include "tools/fixtures/pkcs7_builder.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::Bytes;
using fixtures::derElement;

// Stated again here because the constants in x509_name.cc sit in an unnamed namespace and cannot
// be reached from this file.
constexpr uint8_t kUtf8 = 12, kNumeric = 18, kPrintable = 19, kT61 = 20, kUniversal = 28,
                  kBmp = 30;
// The first byte packs the first two arcs as 40 * 2 + 5 = 85 = 0x55; the later arcs are below 128
// and take one byte each.
const Bytes kCommonName = {0x55, 0x04, 0x03};    // 2.5.4.3
const Bytes kOrganization = {0x55, 0x04, 0x0a};  // 2.5.4.10

// One attribute before encoding. The text holds raw content bytes that need not suit the tag,
// which the malformed cases depend on.
struct Value {
  Bytes type;
  uint8_t tag;
  Bytes text;
};

// Copies byte for byte without converting the character set: "\xe9" stays the single byte 0xe9,
// which is é under T61String but a broken sequence under UTF8String.
Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }
Value cn(const std::string& text, uint8_t tag = kUtf8) { return {kCommonName, tag, bytes(text)}; }
Value o(const std::string& text, uint8_t tag = kUtf8) { return {kOrganization, tag, bytes(text)}; }

// Each value as UCS-2 or UCS-4 (big-endian) of its ASCII text.
Value wide(Value value, size_t width) {
  Bytes units;
  for (const uint8_t c : value.text) {
    // Zero bytes go ahead of each character: 'A' becomes 00 41 at width 2 and 00 00 00 41 at width
    // 4. Bytes are widened singly, so a multi-byte UTF-8 character would turn into several units.
    units.insert(units.end(), width - 1, 0);
    units.push_back(c);
  }
  value.text = units;
  // Any width but 2 is tagged as UniversalString, so callers pass only 2 or 4.
  value.tag = width == 2 ? kBmp : kUniversal;
  return value;
}

Bytes concat(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// A Name of RDNs, each a SET of the values given (in the order given, as a BER writer may).
Bytes name(const std::vector<std::vector<Value>>& rdns) {
  std::vector<Bytes> sets;
  for (const auto& rdn : rdns) {
    std::vector<Bytes> pairs;
    for (const Value& v : rdn) {
      pairs.push_back(derElement(0x30, concat({derElement(0x06, v.type), derElement(v.tag, v.text)})));
    }
    // An empty inner list still adds a SET, one without attributes; the case of the empty RDN left
    // out needs it.
    sets.push_back(derElement(0x31, concat(pairs)));
  }
  return derElement(0x30, concat(sets));
}

// The name is allocated by OpenSSL and has to go back through its own free function, not delete.
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};
using NamePtr = std::unique_ptr<X509_NAME, NameFree>;

NamePtr decoded(const Bytes& der) {
  // d2i_X509_NAME advances the pointer it is given, so it gets a copy. It returns null when
  // decoding fails, which leaves the NamePtr empty.
  const unsigned char* cursor = der.data();
  return NamePtr(d2i_X509_NAME(nullptr, &cursor, static_cast<long>(der.size())));
}

// OpenSSL's X509_NAME_cmp, where OpenSSL and the platform agree: the same canonical form.
TEST(X509NameTest, NamesCompareAsTheirCanonicalFormsOrIgnoringCase) {
  const Bytes alice = name({{cn("Alice")}});
  const struct {
    const char* name;
    Bytes a, b;
    bool same;
    bool asOpenSsl;  // X509_NAME_cmp gives the same answer
  } cases[] = {
      {"equal bytes", alice, alice, true, true},
      {"ASCII case", alice, name({{cn("ALICE")}}), true, true},
      {"white space trimmed and collapsed", name({{cn("  Alice \t  Smith ")}}),
       name({{cn("alice smith")}}), true, true},
      {"a tab is white space", name({{cn("Alice\tSmith")}}), name({{cn("Alice Smith")}}), true,
       true},
      {"PrintableString and UTF8String", name({{cn("Alice", kPrintable)}}), alice, true, true},
      {"BMPString and UTF8String", name({{wide(cn("ALICE"), 2)}}), alice, true, true},
      {"UniversalString and UTF8String", name({{wide(cn("Alice"), 4)}}), alice, true, true},
      {"T61String as Latin-1", name({{cn("Ren\xe9", kT61)}}), name({{cn("ren\xc3\xa9")}}), true,
       true},
      {"another value", alice, name({{cn("Alicia")}}), false, true},
      {"another attribute", alice, name({{o("Alice")}}), false, true},
      {"RDNs in another order", name({{cn("A")}, {o("B")}}), name({{o("B")}, {cn("A")}}), false,
       true},
      {"one RDN's values in another order", name({{cn("A"), o("B")}}),
       name({{o("B"), cn("A")}}), true, true},
      {"one RDN against two", name({{cn("A"), o("B")}}), name({{cn("A")}, {o("B")}}), false,
       true},
      {"an extra RDN", alice, name({{cn("Alice")}, {o("B")}}), false, true},
      {"two empty names", name({}), name({}), true, true},
      {"an empty RDN left out", name({{cn("A")}, {}, {o("B")}}), name({{cn("A")}, {o("B")}}),
       true, true},
      // The platform folds the case of any letter; OpenSSL folds ASCII only.
      {"Latin-1 letters in another case", name({{cn("\xc3\x84pfel")}}),
       name({{cn("\xc3\xa4pfel")}}), true, false},
      {"Greek letters in another case", name({{cn("\xce\xa9mega")}}), name({{cn("\xcf\x89mega")}}),
       true, false},
      // A NumericString keeps its type in OpenSSL's canonical form; its digits still fold alike.
      {"NumericString and PrintableString", name({{cn("123", kNumeric)}}),
       name({{cn("123", kPrintable)}}), true, false},
      {"Latin-1 letters in another order", name({{cn("\xc3\x84pfel")}}),
       name({{cn("\xc3\x85pfel")}}), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sameX509Name(c.a, c.b), c.same);
    // The answer must not depend on the order of the arguments.
    EXPECT_EQ(sameX509Name(c.b, c.a), c.same);
    const NamePtr a = decoded(c.a);
    const NamePtr b = decoded(c.b);
    // Stops the test here so that X509_NAME_cmp never receives a null name.
    ASSERT_TRUE(a && b);
    // A row with asOpenSsl false expects the opposite answer. For Ä and ä the canonical forms
    // differ, as only ASCII is folded there, while sameX509Name goes on to fold 0xc4 + 0x20 = 0xe4
    // and finds them equal.
    EXPECT_EQ(X509_NAME_cmp(a.get(), b.get()) == 0, c.asOpenSsl ? c.same : !c.same);
  }
}

// What is no name matches nothing, itself included; OpenSSL does not decode it either.
TEST(X509NameTest, WhatIsNoNameMatchesNothing) {
  const Bytes alice = name({{cn("Alice")}});
  const struct {
    const char* name;
    // In the overlong row, c0 af decodes to 0x2f, below the 0x80 that a two-byte form must reach,
    // so it is refused. In the row before it, '(' is no continuation byte.
    Bytes der;
    bool isName;
  } cases[] = {
      {"a name", alice, true},
      {"empty", {}, false},
      {"truncated", Bytes(alice.begin(), alice.end() - 1), false},
      {"a SET that holds no pair", derElement(0x30, derElement(0x31, derElement(0x04, {1}))),
       false},
      {"UTF8String that is not UTF-8", name({{cn("\xc3(")}}), false},
      {"UTF8String with an overlong form", name({{cn("\xc0\xaf")}}), false},
      {"BMPString of an odd length", name({{{kCommonName, kBmp, {0x00, 0x41, 0x00}}}}), false},
      {"UniversalString past U+10FFFF", name({{{kCommonName, kUniversal, {0x00, 0x11, 0, 0}}}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isX509Name(c.der), c.isName);
    // Identical bytes are not enough: sameX509Name parses both arguments before it compares them,
    // so a malformed name does not even match itself.
    EXPECT_EQ(sameX509Name(c.der, c.der), c.isName);
    EXPECT_EQ(decoded(c.der) != nullptr, c.isName);
  }
}

}  // namespace
}  // namespace kiln
