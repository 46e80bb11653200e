/*
 * Checks readManifest with well-formed manifests, with manifests damaged on purpose or at random,
 * and against what aapt prints for the same bytes. Inputs are mostly built in memory by the
 * fixtures, whole through ManifestBuilder or from a single root element through writeBinaryXml,
 * and reach the reader through readBytes. The splicing and damage tests take chunk positions from
 * BinaryXmlLayout and patch the finished bytes, so they depend on the field offsets that
 * binary_xml.cc reads. Most failure tests check the emptied package name as well as the code. The
 * tests share no state, but the last one needs aapt in /usr/bin.
 */
#include "apk/binary_xml.h"

#include "tools/fixtures/manifest_builder.h"
#include "tools/fixtures/zip_builder.h"

#include <gtest/gtest.h>

#include <random>
#include <regex>
#include <string>

namespace kiln {
namespace {

using fixtures::BinaryXmlLayout;
using fixtures::BinaryXmlOptions;
using fixtures::Bytes;
using fixtures::ManifestBuilder;
using fixtures::putU16At;
using fixtures::putU32At;
using fixtures::XmlAttribute;
using fixtures::XmlElement;
using fixtures::XmlValueType;

// Taking Bytes rather than a span lets a test pass a braced list such as {0x03} directly.
int readBytes(const Bytes& bytes, ManifestInfo& info) { return readManifest(bytes, info); }

struct PoolCase {
  const char* label;
  bool utf8;
  bool resourceMap;
};

// The string encoding and the resource map are independent, so all four pairings are built.
// Without a map the version can only be found by the name "versionCode". The activity is never
// reached, because the reader returns from the first start element.
TEST(ReadManifest, ReadsNameAndVersionInEveryPoolAndMapForm) {
  for (PoolCase c :
       {PoolCase{"utf16+map", false, true}, PoolCase{"utf8+map", true, true},
        PoolCase{"utf16 no map", false, false}, PoolCase{"utf8 no map", true, false}}) {
    SCOPED_TRACE(c.label);
    const Bytes xml = ManifestBuilder()
                          .utf8(c.utf8)
                          .resourceMap(c.resourceMap)
                          .package("com.example.demo")
                          .versionCode(4021)
                          .versionName("4.2.1")
                          .minSdk(24)
                          .activity("com.example.demo.Main")
                          .build();
    ManifestInfo info;
    ASSERT_EQ(readBytes(xml, info), kManifestOk);
    EXPECT_EQ(info.packageName, "com.example.demo");
    EXPECT_EQ(info.versionCode, 4021);
    EXPECT_TRUE(info.hasVersionCode);
  }
}

// Integer-typed values are taken bit for bit, so -5 comes back from its unsigned 32-bit form; text
// goes through parseDigits, which accepts digits only.
TEST(ReadManifest, VersionCodeValueForms) {
  struct Case {
    const char* label;
    ManifestBuilder builder;
    int result;
    int32_t versionCode;
  };
  // "0123" accumulates as 0, 1, 12, 123, so a leading zero does not mean octal. 2147483647 is
  // still accepted because the limit test is "greater than INT32_MAX"; one more fails. An empty
  // text is malformed, while an absent attribute is a success that leaves 0.
  Case cases[] = {
      {"hex", ManifestBuilder().package("p.q").versionCodeHex(0x7fffffff), kManifestOk, 0x7fffffff},
      {"negative dec", ManifestBuilder().package("p.q").versionCode(-5), kManifestOk, -5},
      {"digits", ManifestBuilder().package("p.q").versionCodeText("0123"), kManifestOk, 123},
      {"int32 max digits", ManifestBuilder().package("p.q").versionCodeText("2147483647"),
       kManifestOk, 2147483647},
      {"too large digits", ManifestBuilder().package("p.q").versionCodeText("2147483648"),
       kManifestMalformed, 0},
      {"letters", ManifestBuilder().package("p.q").versionCodeText("12a"), kManifestMalformed, 0},
      {"empty text", ManifestBuilder().package("p.q").versionCodeText(""), kManifestMalformed, 0},
      {"absent", ManifestBuilder().package("p.q"), kManifestOk, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (bool utf8 : {false, true}) {
      ManifestInfo info;
      // Building from a copy keeps the shared case unchanged for the second encoding.
      ASSERT_EQ(readBytes(ManifestBuilder(c.builder).utf8(utf8).build(), info), c.result);
      EXPECT_EQ(info.versionCode, c.versionCode);
      // A bad version fails the whole read, so a package name that was itself valid must be gone
      // too.
      EXPECT_EQ(info.packageName, c.result == kManifestOk ? "p.q" : "");
    }
  }
}

XmlElement manifestWith(std::vector<XmlAttribute> attributes) {
  return XmlElement{"manifest", std::move(attributes), {}};
}

// The leading false means no android namespace, which readRoot requires of "package"; the id is 0
// because the attribute has no resource id.
XmlAttribute packageAttribute(std::string name) {
  return {false, "package", 0, XmlValueType::kString, std::move(name), 0};
}

// The leading true puts the attribute in the android namespace. The number travels in the last
// field, and the text field stays empty.
XmlAttribute intAttribute(std::string name, uint32_t id, uint32_t value) {
  return {true, std::move(name), id, XmlValueType::kIntDec, "", value};
}

// The platform tells attributes by resource id: with a map, a "versionCode" name under another id
// is not the version, and the right id under any name is; without a map only the name is left.
TEST(ReadManifest, VersionCodeIsFoundByResourceIdThenByName) {
  struct Case {
    const char* label;
    XmlAttribute attribute;
    bool resourceMap;
    bool found;
  };
  // 0x0101021c is one above the version code's id, so it must miss when a map exists even though
  // the name is right. isVersionCode uses the attribute's name index as its position in the map,
  // so the name text plays no part there.
  const Case cases[] = {
      {"id under another name", intAttribute("vc", kVersionCodeResourceId, 7), true, true},
      {"name under another id", intAttribute("versionCode", 0x0101021c, 7), true, false},
      {"name without map", intAttribute("versionCode", 0x0101021c, 7), false, true},
      {"other name without map", intAttribute("vc", kVersionCodeResourceId, 7), false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A second mapped attribute keeps the map present when the tested one has no id.
    const Bytes xml =
        fixtures::writeBinaryXml(manifestWith({packageAttribute("a.b"), c.attribute,
                                               intAttribute("minSdkVersion", 0x0101020c, 1)}),
                                 BinaryXmlOptions{false, c.resourceMap});
    ManifestInfo info;
    // A version that is not recognised is no error: the result stays kManifestOk and only
    // hasVersionCode tells the difference.
    ASSERT_EQ(readBytes(xml, info), kManifestOk);
    EXPECT_EQ(info.hasVersionCode, c.found);
    EXPECT_EQ(info.versionCode, c.found ? 7 : 0);
  }
}

TEST(ReadManifest, PackageMustBeOnARootManifestWithoutNamespace) {
  XmlAttribute namespaced = packageAttribute("a.b");
  namespaced.android = true;
  struct Case {
    const char* label;
    XmlElement root;
    int result;
  };
  // Three outcomes are kept apart here. A wrong root returns before its attributes are read, so
  // its package does not help. An empty package string decodes properly but counts as no package.
  // An integer-typed package makes stringValue fall back to the raw value, and with no string
  // there the manifest is malformed.
  const Case cases[] = {
      {"root is not manifest", XmlElement{"application", {packageAttribute("a.b")}, {}},
       kManifestNoPackage},
      {"no package", manifestWith({intAttribute("versionCode", kVersionCodeResourceId, 3)}),
       kManifestNoPackage},
      {"empty package", manifestWith({packageAttribute("")}), kManifestNoPackage},
      {"android:package", manifestWith({namespaced}), kManifestNoPackage},
      {"package as integer", manifestWith({{false, "package", 0, XmlValueType::kIntDec, "", 5}}),
       kManifestMalformed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ManifestInfo info;
    // Old contents in the caller's struct must not survive a failed read.
    info.packageName = "stale";
    EXPECT_EQ(readBytes(fixtures::writeBinaryXml(c.root, {}), info), c.result);
    EXPECT_EQ(info.packageName, "");
  }
}

// The UTF-16 pool needs the surrogate pair joined: 0xd83d and 0xde00 give 0x10000 + (0x3d << 10) +
// 0x200 = 0x1f600. The UTF-8 pool copies bytes, but must use the second stored length: this name
// is 13 UTF-16 units and 18 bytes, so taking the first would cut it short.
TEST(ReadManifest, DecodesNonAsciiUtf16AndUtf8Names) {
  // U+00E9 (two UTF-8 bytes), U+4E2D (three) and U+1F600 (a surrogate pair in UTF-16).
  const std::string name = "com.caf\xc3\xa9.\xe4\xb8\xad.\xf0\x9f\x98\x80";
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "utf8" : "utf16");
    ManifestInfo info;
    ASSERT_EQ(readBytes(ManifestBuilder().utf8(utf8).package(name).build(), info), kManifestOk);
    EXPECT_EQ(info.packageName, name);
  }
}

TEST(ReadManifest, LongStringsUseTwoUnitLengths) {
  // 40004 units is 0x9c44, above the 0x7fff that one unit can hold, so the length is stored as
  // 0x8000 then 0x9c44.
  const std::string name = "com." + std::string(40000, 'x');
  for (bool utf8 : {false, true}) {
    SCOPED_TRACE(utf8 ? "utf8" : "utf16");
    ManifestInfo info;
    if (utf8) {
      // UTF-8 pools hold at most 0x7fff bytes per string.
      const std::string shorter = name.substr(0, 30000);
      // 30000 is 0x7530, stored as the bytes 0xf5 0x30; readLength8 drops the top bit and joins
      // 0x75 and 0x30.
      ASSERT_EQ(readBytes(ManifestBuilder().utf8().package(shorter).build(), info), kManifestOk);
      EXPECT_EQ(info.packageName, shorter);
    } else {
      ASSERT_EQ(readBytes(ManifestBuilder().package(name).build(), info), kManifestOk);
      EXPECT_EQ(info.packageName, name);
    }
  }
}

// A decoy pool placed before the real one, or after the first node, must not change what is
// read: the device takes the last pool before the first node.
TEST(ReadManifest, PoolInForceIsTheLastBeforeTheFirstNode) {
  BinaryXmlLayout decoyLayout;
  const Bytes decoy = ManifestBuilder().package("com.decoy").build(&decoyLayout);
  // Assembles the little-endian chunk size, 4 bytes into the pool's header, so that the whole pool
  // chunk can be cut out.
  uint32_t decoyPoolSize = 0;
  for (int i = 0; i < 4; ++i)
    decoyPoolSize |= uint32_t{decoy[decoyLayout.stringPool + 4 + i]} << (8 * i);
  const Bytes decoyPool(
      decoy.begin() + static_cast<std::ptrdiff_t>(decoyLayout.stringPool),
      decoy.begin() + static_cast<std::ptrdiff_t>(decoyLayout.stringPool + decoyPoolSize));
  BinaryXmlLayout layout;
  const Bytes real = ManifestBuilder().package("com.real").versionCode(5).build(&layout);
  // Inserted at the pool, the decoy is parsed first and then replaced by the real one. Inserted at
  // the root element, it follows the namespace node, which has already set inNodes, so it is
  // skipped.
  for (size_t at : {layout.stringPool, layout.rootElement}) {
    SCOPED_TRACE(at == layout.stringPool ? "before the pool" : "after the namespace node");
    Bytes spliced = real;
    spliced.insert(spliced.begin() + static_cast<std::ptrdiff_t>(at), decoyPool.begin(),
                   decoyPool.end());
    // The document's own size must grow with the insertion, or the walk would stop at the old
    // length and lose the end of the shifted chunks. Offsets inside a pool are relative to that
    // pool and need no change.
    putU32At(spliced, 4, static_cast<uint32_t>(spliced.size()));
    ManifestInfo info;
    ASSERT_EQ(readBytes(spliced, info), kManifestOk);
    EXPECT_EQ(info.packageName, "com.real");
    EXPECT_EQ(info.versionCode, 5);
  }
}

// The type is a 16-bit field, so zero or one byte cannot hold it, even when that byte is 0x03.
// Plain text XML starts with "<?", which reads as 0x3f3c.
TEST(ReadManifest, NotBinaryXmlGivesMinusOne) {
  ManifestInfo info;
  EXPECT_EQ(readBytes({}, info), kManifestNotBinaryXml);
  EXPECT_EQ(readBytes({0x03}, info), kManifestNotBinaryXml);
  EXPECT_EQ(
      readBytes(fixtures::bytesOf("<?xml version=\"1.0\"?><manifest package=\"a.b\"/>"), info),
      kManifestNotBinaryXml);
}

// Every prefix of a valid manifest is refused with a code, never read past its end (the sanitizer
// build checks the reads).
TEST(ReadManifest, EveryTruncationGivesAFailureCode) {
  for (bool utf8 : {false, true}) {
    const Bytes xml = ManifestBuilder().utf8(utf8).package("com.t").versionCode(9).build();
    // Lengths 0 and 1 cannot hold the type and give kManifestNotBinaryXml. Longer cuts keep the
    // type but fail in readChunk, first because the header is incomplete and then because the
    // stated document size exceeds n.
    for (size_t n = 0; n < xml.size(); ++n) {
      SCOPED_TRACE(n);
      // A separate buffer of n bytes lets the sanitizer notice a read past the cut; a view into
      // xml would hide it behind valid memory.
      Bytes cut(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(n));
      ManifestInfo info;
      const int result = readBytes(cut, info);
      EXPECT_TRUE(result == kManifestNotBinaryXml || result == kManifestMalformed) << result;
      EXPECT_EQ(info.packageName, "");
    }
  }
}

TEST(ReadManifest, LyingCountsAndOffsetsGiveMinusTwo) {
  BinaryXmlLayout layout;
  const Bytes good = ManifestBuilder().package("com.t").versionCode(9).build(&layout);
  const size_t pool = layout.stringPool;
  const size_t root = layout.rootElement;
  struct Case {
    const char* label;
    // The lambdas capture nothing, so they convert to this plain function pointer and get the
    // chunk positions as arguments.
    void (*damage)(Bytes&, size_t pool, size_t root);
  };
  // Offsets from p are pool header fields: 8 is the string count, 20 the strings start, and the
  // offset table begins at 28. From r, the node header takes 16 bytes and the element fields 20,
  // so the first attribute is at r + 36. The count 0x40000000 times 4 would wrap to 0 in 32 bits,
  // which is why the parser divides the room by 4 instead of multiplying the count.
  const Case cases[] = {
      {"string count past the chunk",
       [](Bytes& b, size_t p, size_t) { putU32At(b, p + 8, 0x40000000); }},
      {"strings start past the chunk",
       [](Bytes& b, size_t p, size_t) { putU32At(b, p + 20, 0xfffffff0); }},
      {"every string offset huge",
       [](Bytes& b, size_t p, size_t) {
         // Only the low byte of the count is read, which is enough while the pool has fewer than
         // 256 strings. The pool still parses; the failure comes later, when readRoot looks up the
         // element name.
         uint32_t count = b[p + 8];
         for (uint32_t i = 0; i < count; ++i) putU32At(b, p + 28 + 4 * i, 0xfffffff0);
       }},
      {"pool header size below its fields",
       [](Bytes& b, size_t p, size_t) { putU16At(b, p + 2, 8); }},
      {"chunk size past the document",
       [](Bytes& b, size_t p, size_t) { putU32At(b, p + 4, 0xfff0); }},
      {"chunk size below its header", [](Bytes& b, size_t p, size_t) { putU32At(b, p + 4, 4); }},
      {"document size past the file", [](Bytes& b, size_t, size_t) { putU32At(b, 4, 0x7fffffff); }},
      {"attribute count past the chunk",
       [](Bytes& b, size_t, size_t r) { putU16At(b, r + 16 + 12, 0xffff); }},
      {"attribute size below an attribute",
       [](Bytes& b, size_t, size_t r) { putU16At(b, r + 16 + 10, 4); }},
      {"attribute start past the chunk",
       [](Bytes& b, size_t, size_t r) { putU16At(b, r + 16 + 8, 0xfff0); }},
      {"package string index past the pool",
       [](Bytes& b, size_t, size_t r) {
         // Both the raw value (8) and the typed data (16) are changed, since stringValue may use
         // either. The case needs "package" to be the first attribute; in an integer version code
         // the same data would be a valid number.
         putU32At(b, r + 36 + 8, 0x7ffffff0);
         putU32At(b, r + 36 + 16, 0x7ffffff0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Bytes bad = good;
    c.damage(bad, pool, root);
    ManifestInfo info;
    EXPECT_EQ(readBytes(bad, info), kManifestMalformed);
    EXPECT_EQ(info.packageName, "");
  }
}

TEST(ReadManifest, RandomDamageNeverCrashes) {
  // The constant seed repeats the same damage on each run, so a failure can be reproduced.
  std::mt19937 random(20261222);
  const Bytes seeds[] = {
      ManifestBuilder().package("com.r").versionCode(3).minSdk(21).activity("com.r.A").build(),
      ManifestBuilder().utf8().package("com.r").versionCodeText("77").activity("com.r.B").build(),
  };
  for (const Bytes& seed : seeds) {
    for (int round = 0; round < 4000; ++round) {
      Bytes bytes = seed;
      // Replaces 1 to 8 bytes. A byte may be hit twice or receive its old value, so kManifestOk
      // remains a possible result.
      const int flips = 1 + static_cast<int>(random() % 8);
      for (int k = 0; k < flips; ++k)
        bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      ManifestInfo info;
      const int result = readBytes(bytes, info);
      ASSERT_TRUE(result == kManifestOk || result == kManifestNotBinaryXml ||
                  result == kManifestMalformed || result == kManifestNoPackage);
      // After a success the name is not compared, because the damage may have changed its letters.
      if (result != kManifestOk) {
        ASSERT_EQ(info.packageName, "");
      }
    }
  }
  // Pure noise of 8 to 263 bytes. The type is forced to 0x0003 so that the input gets past the
  // first check; the result is ignored, as only the memory accesses matter.
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(8 + random() % 256);
    for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
    putU16At(bytes, 0, 0x0003);
    ManifestInfo info;
    readBytes(bytes, info);
  }
}

// What `aapt dump xmltree` prints for a manifest the builder wrote, zipped into a package.
struct AaptView {
  // Either field stays empty when its pattern is not found in the output.
  std::string packageName;
  std::string versionCode;  // as printed: (type 0x10)0x7b
};

// Uses EXPECT rather than ASSERT because the fatal macros can only be used in functions returning
// void. After a failure it still returns a view, and the caller's comparisons then fail as well.
AaptView aaptView(const Bytes& manifest, const fixtures::TempDir& dir, const std::string& name) {
  const std::string apk = dir.file(name);
  EXPECT_TRUE(fixtures::ZipBuilder().addDeflated("AndroidManifest.xml", manifest).writeFile(apk));
  // Error output is merged in so that the failure message shows what aapt complained about.
  const fixtures::CommandResult run =
      fixtures::runCommand("/usr/bin/aapt dump xmltree " + apk + " AndroidManifest.xml 2>&1");
  EXPECT_EQ(run.exitCode, 0) << run.output;
  AaptView view;
  std::smatch match;
  if (std::regex_search(run.output, match, std::regex("A: package=\"([^\"]*)\""))) {
    view.packageName = match[1];
  }
  if (std::regex_search(run.output, match,
                        std::regex("A: android:versionCode\\(0x0101021b\\)=([^\n]+)"))) {
    view.versionCode = match[1];
  }
  return view;
}

TEST(ReadManifest, AgreesWithAaptOnBuiltPackages) {
  fixtures::TempDir dir;
  struct Case {
    const char* label;
    ManifestBuilder builder;
    std::string aaptVersion;
    int32_t versionCode;
  };
  // The expected text shows how the value is typed: 0x10 for decimal, where 123 prints as 0x7b,
  // 0x11 for hex, and quotes for a string.
  Case cases[] = {
      {"utf16 dec", ManifestBuilder().package("com.example.one").versionCode(123),
       "(type 0x10)0x7b", 123},
      {"utf8 hex", ManifestBuilder().utf8().package("org.demo.two").versionCodeHex(0x10203),
       "(type 0x11)0x10203", 0x10203},
      {"utf8 string", ManifestBuilder().utf8().package("net.three").versionCodeText("42"), "\"42\"",
       42},
  };
  int n = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Bytes xml = c.builder.minSdk(26).activity("x.Main").build();
    // The counter gives each case its own archive in the shared directory.
    const AaptView view = aaptView(xml, dir, "p" + std::to_string(n++) + ".apk");
    ManifestInfo info;
    ASSERT_EQ(readBytes(xml, info), kManifestOk);
    EXPECT_EQ(info.packageName, view.packageName);
    // rfind from position 0 is a prefix test, since aapt can print the raw text after a string
    // value.
    EXPECT_EQ(view.versionCode.rfind(c.aaptVersion, 0), 0u) << view.versionCode;
    EXPECT_EQ(info.versionCode, c.versionCode);
  }
}

}  // namespace
}  // namespace kiln
