#include "tools/damage/damaged_packages.h"

#include "base/le_reader.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/manifest_builder.h"
#include "tools/fixtures/zip_builder.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <utility>
#include <vector>

namespace kiln::damage {
namespace {

using fixtures::Bytes;
using fixtures::TestCertificate;
using fixtures::ZipBuilder;
using fixtures::ZipItem;
using Random = std::mt19937;

constexpr uint32_t kSeed = 0x5eed2026;
constexpr uint32_t kMiB = 1024 * 1024;

// DEX header fields that the lying-table packages rewrite.
constexpr size_t kDexFileSize = 32;
constexpr size_t kDexHeaderSize = 36;
constexpr size_t kDexMapOff = 52;
constexpr size_t kDexStringIdsSize = 56;
constexpr size_t kDexStringIdsOff = 60;
constexpr size_t kDexTypeIdsSize = 64;
constexpr size_t kDexTypeIdsOff = 68;
constexpr size_t kDexClassDefsSize = 96;
constexpr size_t kDexClassDefsOff = 100;

// Binary XML string pool header: chunk size at +4, string count +8, strings start +20, first
// string offset +28. Start element: chunk size at +4, attribute start +24, attribute count +28.
constexpr size_t kChunkSize = 4;
constexpr size_t kPoolCount = 8;
constexpr size_t kPoolStringsStart = 20;
constexpr size_t kPoolFirstOffset = 28;
constexpr size_t kElementAttributeStart = 24;
constexpr size_t kElementAttributeCount = 28;

uint32_t below(Random& rng, uint32_t bound) {
  return bound == 0 ? 0 : std::uniform_int_distribution<uint32_t>(0, bound - 1)(rng);
}

Bytes randomBytes(Random& rng, size_t size) {
  Bytes out(size);
  for (uint8_t& b : out) b = static_cast<uint8_t>(rng());
  return out;
}

// Damage aimed past the end of a short buffer is dropped.
void putU16IfFits(Bytes& bytes, size_t offset, uint16_t value) {
  if (LeReader(bytes).has(offset, 2)) fixtures::putU16At(bytes, offset, value);
}

void putU32IfFits(Bytes& bytes, size_t offset, uint32_t value) {
  if (LeReader(bytes).has(offset, 4)) fixtures::putU32At(bytes, offset, value);
}

// A raw deflate stream of `mebibytes` MiB of zeros and the CRC-32 of those bytes. One MiB is
// deflated once, ended with a full flush so that it refers to nothing before it, and repeated;
// a final empty block closes the stream. A bomb of hundreds of MiB thus costs the writer only its
// compressed size. Cached: the bombs reuse a few sizes.
struct ZeroStream {
  Bytes deflated;
  uint32_t crc = 0;
};

// Deflates `input` from a fresh stream with `flush`; empty on a zlib failure.
Bytes deflateOnce(const Bytes& input, int flush) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  Bytes out(deflateBound(&stream, static_cast<uLong>(input.size())) + 64);
  stream.next_in = const_cast<Bytef*>(input.data());  // zlib's interface is not const
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, flush);
  out.resize(out.size() - stream.avail_out);
  deflateEnd(&stream);
  return result == Z_OK || result == Z_STREAM_END ? out : Bytes{};
}

const ZeroStream& deflatedZeros(uint32_t mebibytes) {
  static std::map<uint32_t, ZeroStream> cache;
  auto found = cache.find(mebibytes);
  if (found != cache.end()) return found->second;
  const Bytes chunk(kMiB, 0);
  const Bytes piece = deflateOnce(chunk, Z_FULL_FLUSH);
  const uLong chunkCrc = crc32(crc32(0, nullptr, 0), chunk.data(), kMiB);
  ZeroStream& made = cache[mebibytes];
  uLong crc = crc32(0, nullptr, 0);
  for (uint32_t i = 0; i < mebibytes; ++i) {
    made.deflated.insert(made.deflated.end(), piece.begin(), piece.end());
    crc = crc32_combine(crc, chunkCrc, kMiB);
  }
  const Bytes last = deflateOnce(Bytes{}, Z_FINISH);
  made.deflated.insert(made.deflated.end(), last.begin(), last.end());
  made.crc = static_cast<uint32_t>(crc);
  return made;
}

// An entry of `mebibytes` MiB of zeros, deflated, whose headers record `recorded` as its size (the
// truth when not given).
ZipItem zeroBomb(std::string name, uint32_t mebibytes, std::optional<uint32_t> recorded) {
  const ZeroStream& zeros = deflatedZeros(mebibytes);
  ZipItem item;
  item.name = std::move(name);
  item.data = zeros.deflated;
  item.method = 8;
  item.crc = zeros.crc;
  item.compressedSize = static_cast<uint32_t>(zeros.deflated.size());
  item.uncompressedSize = recorded.value_or(mebibytes * kMiB);
  return item;
}

// A DEX image of `size` bytes (112 + a multiple of 32): the header, then class definitions of
// type 0xFFFFFFFF up to the end, no other table. Deflated in pieces as deflatedZeros does: the
// header, one MiB of definitions repeated, the rest; only the compressed form is ever held.
ZipItem classTableBomb(std::string name, size_t size) {
  constexpr size_t kHeader = 112;
  constexpr size_t kClassDef = 32;
  Bytes header(kHeader, 0);
  const std::string magic("dex\n035", 8);
  std::copy(magic.begin(), magic.end(), header.begin());
  const uint32_t count = static_cast<uint32_t>((size - kHeader) / kClassDef);
  fixtures::putU32At(header, kDexFileSize, static_cast<uint32_t>(size));
  fixtures::putU32At(header, kDexHeaderSize, kHeader);
  fixtures::putU32At(header, 40, 0x12345678);  // endian tag
  fixtures::putU32At(header, kDexClassDefsSize, count);
  fixtures::putU32At(header, kDexClassDefsOff, kHeader);
  Bytes definition(kClassDef, 0);
  fixtures::putU32At(definition, 0, 0xFFFFFFFFu);   // class_idx
  fixtures::putU32At(definition, 8, 0xFFFFFFFFu);   // superclass_idx: none
  fixtures::putU32At(definition, 16, 0xFFFFFFFFu);  // source_file_idx: none
  Bytes chunk;
  for (size_t i = 0; i < kMiB / kClassDef; ++i)
    chunk.insert(chunk.end(), definition.begin(), definition.end());
  const Bytes piece = deflateOnce(chunk, Z_FULL_FLUSH);
  ZipItem item;
  item.name = std::move(name);
  item.data = deflateOnce(header, Z_FULL_FLUSH);
  uLong crc = crc32(crc32(0, nullptr, 0), header.data(), kHeader);
  const uLong chunkCrc = crc32(crc32(0, nullptr, 0), chunk.data(), kMiB);
  size_t left = count;
  for (; left >= kMiB / kClassDef; left -= kMiB / kClassDef) {
    item.data.insert(item.data.end(), piece.begin(), piece.end());
    crc = crc32_combine(crc, chunkCrc, kMiB);
  }
  const Bytes rest(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(left * kClassDef));
  const Bytes last = deflateOnce(rest, Z_FINISH);
  item.data.insert(item.data.end(), last.begin(), last.end());
  crc = crc32_combine(crc, crc32(crc32(0, nullptr, 0), rest.data(), static_cast<uInt>(rest.size())),
                      static_cast<z_off_t>(rest.size()));
  item.method = 8;
  item.crc = static_cast<uint32_t>(crc);
  item.compressedSize = static_cast<uint32_t>(item.data.size());
  item.uncompressedSize = static_cast<uint32_t>(size);
  return item;
}

Bytes smallDex(const std::string& prefix, size_t classes) {
  fixtures::DexBuilder dex;
  for (size_t i = 0; i < classes; ++i) {
    dex.addClass("L" + prefix + "/C" + std::to_string(i) + ";", "C" + std::to_string(i) + ".java");
  }
  dex.addString("content://sms/inbox");
  dex.addString("https://example.invalid/collect");
  return dex.build();
}

Bytes manifest(const std::string& packageName) {
  fixtures::ManifestBuilder builder;
  builder.package(packageName).versionCode(7).versionName("1.7").minSdk(21);
  builder.activity(packageName + ".MainActivity");
  return builder.build();
}

// The entries of a v1 signature: the manifests are plain text (only CERT.RSA is examined for the
// certificate), CERT.RSA a real PKCS#7 block over CERT.SF.
std::vector<ZipItem> signatureEntries(const TestCertificate& signer) {
  const Bytes mf = fixtures::bytesOf("Manifest-Version: 1.0\r\nCreated-By: amscan damage\r\n\r\n");
  const Bytes sf = fixtures::bytesOf("Signature-Version: 1.0\r\nCreated-By: amscan damage\r\n\r\n");
  std::vector<ZipItem> items(3);
  items[0].name = "META-INF/MANIFEST.MF";
  items[0].data = mf;
  items[1].name = "META-INF/CERT.SF";
  items[1].data = sf;
  items[2].name = "META-INF/CERT.RSA";
  items[2].data = fixtures::makeSignedData({signer}, sf);
  for (ZipItem& item : items) {
    item.method = 8;
    item.deflate = true;
  }
  return items;
}

// The healthy package every local damage starts from: manifest, two DEX images, a signature.
struct Parts {
  Bytes manifest;
  Bytes dex;
  Bytes dex2;
  std::vector<ZipItem> signature;
};

// Made once per signer: every damaged package starts from a copy.
Parts healthyParts(const TestCertificate& signer) {
  // Keyed by the certificate's digest text: GCC 12 at -O3 misreads a map keyed by the DER bytes
  // (a bound of the byte compare it cannot prove) as an overread.
  static std::map<std::string, Parts> made;
  const std::string key = fixtures::md5Hex(signer.der);
  auto found = made.find(key);
  if (found == made.end()) {
    Parts parts{manifest("com.example.damaged"), smallDex("com/example/damaged", 24),
                smallDex("com/example/second", 8), signatureEntries(signer)};
    found = made.emplace(key, std::move(parts)).first;
  }
  return found->second;
}

ZipItem deflatedItem(std::string name, Bytes data) {
  ZipItem item;
  item.name = std::move(name);
  item.data = std::move(data);
  item.method = 8;
  item.deflate = true;
  return item;
}

// Entries in the order a build tool writes them; `edit` may change any item before it goes in.
ZipBuilder assemble(Parts parts, const std::function<void(std::vector<ZipItem>&)>& edit = {}) {
  std::vector<ZipItem> items = std::move(parts.signature);
  items.push_back(deflatedItem("AndroidManifest.xml", std::move(parts.manifest)));
  items.push_back(deflatedItem("classes.dex", std::move(parts.dex)));
  items.push_back(deflatedItem("classes2.dex", std::move(parts.dex2)));
  if (edit) edit(items);
  ZipBuilder zip;
  for (ZipItem& item : items) zip.add(std::move(item));
  return zip;
}

ZipItem* findItem(std::vector<ZipItem>& items, const std::string& name) {
  for (ZipItem& item : items) {
    if (item.name == name) return &item;
  }
  return nullptr;
}

void replaceItem(std::vector<ZipItem>& items, ZipItem replacement) {
  ZipItem* found = findItem(items, replacement.name);
  if (found != nullptr) {
    *found = std::move(replacement);
  } else {
    items.push_back(std::move(replacement));
  }
}

Bytes healthy(const TestCertificate& signer) { return assemble(healthyParts(signer)).build(); }

// ---- Heavy kinds: each once, at the first indices. ----

Bytes bombPackage(const TestCertificate& signer, const std::string& entry, uint32_t mebibytes,
                  std::optional<uint32_t> recorded) {
  return assemble(healthyParts(signer),
                  [&](std::vector<ZipItem>& items) {
                    replaceItem(items, zeroBomb(entry, mebibytes, recorded));
                  })
      .build();
}

// `records` central records in all: the healthy entries, then empty ones (or the empty ones
// first and the healthy ones last, where a reader that trusts the end record's count never
// looks). The end record's u16 count is `count`, the true count modulo 65536 when not given.
Bytes manyNamesPackage(const TestCertificate& signer, uint32_t records,
                       std::optional<uint16_t> count, bool healthyLast = false) {
  std::vector<ZipItem> filler;
  const uint32_t healthyRecords = 6;
  for (uint32_t i = healthyRecords; i < records; ++i) {
    ZipItem item;
    item.name = "res/raw/n" + std::to_string(i);
    filler.push_back(std::move(item));
  }
  ZipBuilder zip = assemble(healthyParts(signer), [&](std::vector<ZipItem>& items) {
    items.insert(healthyLast ? items.begin() : items.end(), std::make_move_iterator(filler.begin()),
                 std::make_move_iterator(filler.end()));
  });
  if (count) zip.endEntryCount(*count);
  return zip.build();
}

Bytes multidexPackage(const TestCertificate& signer, size_t images) {
  ZipBuilder zip = assemble(healthyParts(signer));
  for (size_t i = 3; i <= images; ++i) {
    zip.add(deflatedItem("classes" + std::to_string(i) + ".dex",
                         smallDex("com/example/image" + std::to_string(i), 2)));
  }
  return zip.build();
}

struct HeavyKind {
  const char* name;
  Bytes (*make)(const TestCertificate&);
};

constexpr uint32_t k200MiB = 200;
constexpr uint32_t k300MiB = 300;

const std::vector<HeavyKind>& heavyKinds() {
  static const std::vector<HeavyKind> kinds = {
      {"bomb-dex-true-size",
       [](const TestCertificate& s) { return bombPackage(s, "classes.dex", k200MiB, {}); }},
      {"bomb-dex-small",
       [](const TestCertificate& s) { return bombPackage(s, "classes.dex", k200MiB, 4096); }},
      {"bomb-dex-huge",
       [](const TestCertificate& s) {
         return bombPackage(s, "classes.dex", k200MiB, 0xFFFFFFFFu);
       }},
      {"bomb-cert-true-size",
       [](const TestCertificate& s) { return bombPackage(s, "META-INF/CERT.RSA", k300MiB, {}); }},
      {"bomb-cert-small",
       [](const TestCertificate& s) { return bombPackage(s, "META-INF/CERT.RSA", k300MiB, 2048); }},
      {"bomb-manifest-small",
       [](const TestCertificate& s) {
         return bombPackage(s, "AndroidManifest.xml", k200MiB, 1024);
       }},
      {"names-65535", [](const TestCertificate& s) { return manyNamesPackage(s, 65535, {}); }},
      {"names-100000-count-65535",
       [](const TestCertificate& s) { return manyNamesPackage(s, 100000, 65535); }},
      {"names-100000-count-34464",
       [](const TestCertificate& s) { return manyNamesPackage(s, 100000, {}); }},
      {"names-100000-dex-last",
       [](const TestCertificate& s) { return manyNamesPackage(s, 100000, {}, true); }},
      {"multidex-1000", [](const TestCertificate& s) { return multidexPackage(s, 1000); }},
      {"bomb-class-table",
       [](const TestCertificate& s) {
         return assemble(healthyParts(s),
                         [](std::vector<ZipItem>& items) {
                           replaceItem(items,
                                       classTableBomb("classes.dex", kClassTableBombDexBytes));
                         })
             .build();
       }},
  };
  return kinds;
}

// ---- Light kinds: cycled through the remaining indices, varied by the index's generator. ----

Bytes truncatedPackage(Random& rng, const TestCertificate& signer) {
  Bytes bytes = healthy(signer);
  bytes.resize(below(rng, static_cast<uint32_t>(bytes.size())));
  return bytes;
}

Bytes bitFlippedPackage(Random& rng, const TestCertificate& signer) {
  Bytes bytes = healthy(signer);
  const uint32_t flips = 1 + below(rng, 16);
  for (uint32_t i = 0; i < flips; ++i) {
    bytes[below(rng, static_cast<uint32_t>(bytes.size()))] ^=
        static_cast<uint8_t>(1u << below(rng, 8));
  }
  return bytes;
}

Bytes randomPackage(Random& rng, const TestCertificate&) {
  Bytes bytes = randomBytes(rng, below(rng, 64 * 1024));
  // Half of them look like an archive to a reader that checks only the first bytes, or hold an
  // end record at their end that points into the noise.
  if (bytes.size() >= 26 && below(rng, 2) == 0) {
    putU32IfFits(bytes, 0, 0x04034b50);
    putU32IfFits(bytes, bytes.size() - 22, 0x06054b50);
    putU16IfFits(bytes, bytes.size() - 2, 0);
  }
  return bytes;
}

// A small bomb: a few MiB of zeros in one entry, with a recorded size that is the truth, far too
// small or far too large.
Bytes smallBombPackage(Random& rng, const TestCertificate& signer) {
  static const std::array<const char*, 3> entries = {"classes.dex", "META-INF/CERT.RSA",
                                                     "AndroidManifest.xml"};
  const uint32_t size = 1 + below(rng, 8);
  const std::array<std::optional<uint32_t>, 3> recorded = {std::nullopt, 100u, 0xFFFFFF00u};
  return bombPackage(signer, entries[below(rng, 3)], size, recorded[below(rng, 3)]);
}

void lieInDex(Random& rng, Bytes& dex) {
  const uint32_t size = static_cast<uint32_t>(dex.size());
  const uint32_t firstString = fixtures::u32At(dex, fixtures::u32At(dex, kDexStringIdsOff));
  switch (below(rng, 12)) {
    case 0:
      putU32IfFits(dex, kDexStringIdsSize, 0xFFFFFFFFu);
      break;
    case 1:
      putU32IfFits(dex, kDexStringIdsOff, size - 2);
      break;
    case 2:
      putU32IfFits(dex, kDexTypeIdsSize, 0x40000001u);
      break;  // x4 wraps at 32 bits
    case 3:
      putU32IfFits(dex, kDexClassDefsSize, 0x08000001u);
      break;  // x32 wraps at 32 bits
    case 4:
      putU32IfFits(dex, kDexClassDefsOff, 0xFFFFFFF0u);
      break;
    case 5:
      putU32IfFits(dex, kDexFileSize, 0xFFFFFFFFu);
      break;
    case 6:
      putU32IfFits(dex, kDexFileSize, 0x70);
      break;
    case 7:
      putU32IfFits(dex, fixtures::u32At(dex, kDexStringIdsOff), size - 1);
      break;
    case 8:  // a string whose ULEB128 length says 4 GiB
      for (uint32_t i = 0; i < 4; ++i) putU16IfFits(dex, firstString + i, 0xFFFF);
      break;
    case 9:
      putU16IfFits(dex, fixtures::u32At(dex, kDexClassDefsOff), 0xFFFF);
      break;  // class_idx
    case 10:
      putU32IfFits(dex, fixtures::u32At(dex, kDexTypeIdsOff), 0xFFFFFFFFu);
      break;
    default:
      putU32IfFits(dex, kDexHeaderSize, 0x10000);
      putU32IfFits(dex, kDexMapOff, 0xFFFFFFFCu);
      break;
  }
  // Most keep checksums that agree, so that the reader gets past them to the tables.
  if (below(rng, 4) != 0) fixtures::refreshDexChecksums(dex);
}

Bytes lyingDexPackage(Random& rng, const TestCertificate& signer) {
  Parts parts = healthyParts(signer);
  lieInDex(rng, below(rng, 3) == 0 ? parts.dex2 : parts.dex);
  return assemble(std::move(parts)).build();
}

// Elements nested `depth` deep under <application>.
Bytes deepManifest(size_t depth) {
  fixtures::XmlElement root = fixtures::ManifestBuilder().package("com.example.deep").tree();
  fixtures::XmlElement* tip = &root;
  for (size_t i = 0; i < depth; ++i) {
    tip->children.push_back(fixtures::XmlElement{"meta-data", {}, {}});
    tip = &tip->children.back();
  }
  return fixtures::writeBinaryXml(root, fixtures::BinaryXmlOptions{});
}

Bytes lyingManifest(Random& rng) {
  fixtures::BinaryXmlLayout layout;
  Bytes xml = fixtures::ManifestBuilder()
                  .package("com.example.lying")
                  .versionCode(3)
                  .activity("com.example.lying.A")
                  .build(&layout);
  const size_t pool = layout.stringPool;
  const size_t element = layout.rootElement;
  switch (below(rng, 10)) {
    case 0:
      putU32IfFits(xml, pool + kPoolCount, 0xFFFFFFFFu);
      break;
    case 1:
      putU32IfFits(xml, pool + kPoolStringsStart, 0xFFFFFFF0u);
      break;
    case 2:
      putU32IfFits(xml, pool + kChunkSize, 0xFFFFFFFFu);
      break;
    case 3:
      putU32IfFits(xml, kChunkSize, 0xFFFFFFFFu);
      break;
    case 4:
      putU32IfFits(xml, pool + kPoolFirstOffset, 0x7FFFFFFFu);
      break;
    case 5: {  // the first string's UTF-16 length in its two-unit form, near 2^31
      const size_t first = pool + fixtures::u32At(xml, pool + kPoolStringsStart) +
                           fixtures::u32At(xml, pool + kPoolFirstOffset);
      putU16IfFits(xml, first, 0xFFFF);
      putU16IfFits(xml, first + 2, 0xFFFF);
      break;
    }
    case 6:
      putU16IfFits(xml, element + kElementAttributeStart, 0xFFFF);
      putU16IfFits(xml, element + kElementAttributeCount, 0xFFFF);
      break;
    case 7:
      xml.resize(xml.size() / 2);
      break;
    case 8:
      putU32IfFits(xml, element + kChunkSize, 0);
      break;  // a chunk that never advances
    default:
      return deepManifest(3000);  // the builder recurses: deeper overflows its stack
  }
  return xml;
}

Bytes lyingManifestPackage(Random& rng, const TestCertificate& signer) {
  Parts parts = healthyParts(signer);
  parts.manifest = lyingManifest(rng);
  return assemble(std::move(parts)).build();
}

// Zip records whose fields disagree with the bytes.
Bytes lyingZipPackage(Random& rng, const TestCertificate& signer) {
  const uint32_t variant = below(rng, 12);
  ZipBuilder zip = assemble(healthyParts(signer), [&](std::vector<ZipItem>& items) {
    ZipItem& dex = *findItem(items, "classes.dex");
    switch (variant) {
      case 0:
        dex.localOffset = 0xFFFFFFF0u;
        break;
      case 1:
        dex.compressedSize = 0x7FFFFFFFu;
        break;
      case 2:
        dex.crc = 0xDEADBEEFu;
        break;
      case 3:
        dex.method = 99;
        break;
      case 4:
        dex.localName = "classes9.dex";
        dex.localExtra = Bytes(4, 0xFF);
        break;
      case 5:
        dex.uncompressedSize = 64;
        break;
      case 6:
        items.push_back(deflatedItem("classes.dex", smallDex("com/example/twin", 3)));
        break;
      case 7:
        items.push_back(deflatedItem(std::string(65000, 'n'), Bytes(16, 1)));
        break;
      case 8:
        items.push_back(deflatedItem("assets/inner.apk", healthy(signer)));
        break;
      default:
        break;
    }
  });
  switch (variant) {
    case 9:
      zip.endDirectoryOffset(0xFFFFFFFFu);
      break;
    case 10:
      zip.endEntryCount(static_cast<uint16_t>(below(rng, 2) == 0 ? 0 : 65535));
      break;
    case 11: {  // a comment that holds a second end record pointing at nothing
      std::string comment(1000, 'c');
      comment.replace(100, 4, "PK\x05\x06", 4);
      zip.archiveComment(comment);
      break;
    }
    default:
      break;
  }
  return zip.build();
}

// An APK Signing Block between the data and the central directory whose sizes lie.
Bytes lyingSigningBlock(Random& rng) {
  Bytes block;
  const uint64_t claimed = below(rng, 2) == 0 ? 0xFFFFFFFFFFFFull : 0x28;
  fixtures::appendU64(block, claimed);
  fixtures::appendU64(block, below(rng, 2) == 0 ? 0xFFFFFFFFull : 12);  // pair length
  fixtures::appendU32(block, 0x7109871a);                               // the v2 id
  fixtures::appendBytes(block, randomBytes(rng, 8));
  fixtures::appendU64(block, claimed);
  fixtures::appendText(block, "APK Sig Block 42");
  return block;
}

Bytes badSignaturePackage(Random& rng, const TestCertificate& signer) {
  const uint32_t variant = below(rng, 6);
  ZipBuilder zip = assemble(healthyParts(signer), [&](std::vector<ZipItem>& items) {
    ZipItem& rsa = *findItem(items, "META-INF/CERT.RSA");
    switch (variant) {
      case 0:
        rsa.data = randomBytes(rng, 1 + below(rng, 4096));
        break;
      case 1:
        rsa.data.resize(rsa.data.size() / 2);
        break;
      case 2:
        rsa.data.clear();
        break;
      case 3:
        rsa.data = Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xF0, 0x06, 0x09};
        break;
      case 4:  // says deflated, holds noise
        rsa.deflate = false;
        rsa.data = randomBytes(rng, 512);
        break;
      default: {  // a hundred signature blocks (a copy first: the pushes move the items)
        const Bytes block = rsa.data;
        for (int i = 0; i < 100; ++i) {
          items.push_back(deflatedItem("META-INF/K" + std::to_string(i) + ".RSA", block));
        }
        break;
      }
    }
  });
  if (below(rng, 3) == 0) zip.beforeCentralDirectory(lyingSigningBlock(rng));
  return zip.build();
}

struct LightKind {
  const char* name;
  Bytes (*make)(Random&, const TestCertificate&);
};

const std::vector<LightKind>& lightKinds() {
  static const std::vector<LightKind> kinds = {
      {"truncated", truncatedPackage}, {"bit-flipped", bitFlippedPackage},
      {"random", randomPackage},       {"small-bomb", smallBombPackage},
      {"lying-dex", lyingDexPackage},  {"lying-manifest", lyingManifestPackage},
      {"lying-zip", lyingZipPackage},  {"bad-signature", badSignaturePackage},
  };
  return kinds;
}

std::string numbered(size_t index, const char* kind) {
  std::string number = std::to_string(index);
  if (number.size() < 4) number.insert(0, 4 - number.size(), '0');
  return number + "-" + kind + ".apk";
}

}  // namespace

std::string damagedName(size_t index) {
  const auto& heavy = heavyKinds();
  if (index < heavy.size()) return numbered(index, heavy[index].name);
  const auto& light = lightKinds();
  return numbered(index, light[(index - heavy.size()) % light.size()].name);
}

Bytes damagedPackage(size_t index, const TestCertificate& signer) {
  const auto& heavy = heavyKinds();
  if (index < heavy.size()) return heavy[index].make(signer);
  Random rng(kSeed + static_cast<uint32_t>(index));
  const auto& light = lightKinds();
  return light[(index - heavy.size()) % light.size()].make(rng, signer);
}

Bytes referencePackage(size_t dexBytes, const TestCertificate& signer) {
  // A DEX image names at most 65535 types, so the classes stop short of that and long constant
  // strings fill the rest: a class costs about 110 bytes of image, a string about 170.
  constexpr size_t kMaxClasses = 60000;
  constexpr size_t kClassBytes = 110;
  constexpr size_t kStringBytes = 170;
  const size_t classes = std::min(kMaxClasses, dexBytes / kClassBytes);
  const size_t left = dexBytes - std::min(dexBytes, classes * kClassBytes);
  const std::string filler(140, 'x');
  fixtures::DexBuilder dex;
  for (size_t i = 0; i < classes; ++i) {
    const std::string n = std::to_string(i);
    dex.addClass("Lcom/example/reference/p" + std::to_string(i % 97) + "/Class" + n + ";",
                 "Class" + n + ".java");
  }
  for (size_t i = 0; i < left / kStringBytes; ++i) {
    dex.addString("reference constant " + std::to_string(i) + " " + filler);
  }
  Parts parts = healthyParts(signer);
  parts.manifest = manifest("com.example.reference");
  parts.dex = dex.build();
  return assemble(std::move(parts)).build();
}

bool writeDamagedPackages(const std::string& dir, size_t count, const TestCertificate& signer) {
  for (size_t i = 0; i < count; ++i) {
    if (!fixtures::writeBytes(dir + "/" + damagedName(i), damagedPackage(i, signer))) return false;
  }
  return true;
}

}  // namespace kiln::damage
