#include "tools/signing_variants/signing_variants.h"

#include "apk/zip_reader.h"
#include "tools/fixtures/dex_builder.h"
#include "tools/fixtures/signing_block_builder.h"
#include "tools/fixtures/test_files.h"
#include "tools/fixtures/zip_builder.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

namespace kiln::fixtures {
namespace {

constexpr const char* kApksigner = "/usr/bin/apksigner";
constexpr const char* kOpenssl = "/usr/bin/openssl";
// A JVM that starts fast: apksigner's work per package is small.
constexpr const char* kFastJvm = " -JXX:+UseSerialGC -JXX:TieredStopAtLevel=1 -JXshare:auto";
constexpr uint32_t kNoMaximum = 0x7fffffff;

constexpr uint32_t kV2Id = 0x7109871a;
constexpr uint32_t kV3Id = 0xf05368c0;
constexpr uint32_t kV31Id = 0x1b93ad61;
constexpr uint32_t kRotationId = 0x3ba06f8c;

std::vector<CommandResult> runAll(const std::vector<std::string>& commands, unsigned jobs) {
  std::vector<CommandResult> results(commands.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (unsigned w = 0; w < std::max(1u, jobs); ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < commands.size(); i = next++) results[i] = runCommand(commands[i]);
    });
  }
  for (std::thread& worker : workers) worker.join();
  return results;
}

// ---- Keys --------------------------------------------------------------------------------------

std::string keyCommand(const std::string& base, const std::string& kind, const std::string& cn) {
  const std::string o = kOpenssl;
  std::string made;
  if (kind == "rsa") {
    made = o + " genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + base + ".key";
  } else if (kind == "ec") {
    made = o + " genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + base + ".key";
  } else {
    made = o + " genpkey -genparam -algorithm DSA -pkeyopt dsa_paramgen_bits:2048" +
           " -pkeyopt dsa_paramgen_q_bits:256 -out " + base + ".param && " + o +
           " genpkey -paramfile " + base + ".param -out " + base + ".key";
  }
  return "(" + made + " && " + o + " req -x509 -key " + base + ".key -days 2 -subj /CN=" + cn +
         " -out " + base + ".crt && " + o + " pkcs8 -topk8 -nocrypt -outform DER -in " + base +
         ".key -out " + base + ".pk8 && cat " + base + ".key " + base + ".crt > " + base +
         ".both) 2>&1";
}

bool makeKeys(const std::string& dir, unsigned jobs, SigningCorpus& corpus) {
  const std::pair<const char*, const char*> wanted[] = {
      {"rsa", "rsa"}, {"rsa2", "rsa"}, {"ec", "ec"}, {"ec2", "ec"}, {"dsa", "dsa"}};
  std::vector<std::string> commands;
  for (const auto& [name, kind] : wanted) {
    commands.push_back(keyCommand(dir + "/" + name, kind, std::string("corpus-") + name));
  }
  const std::vector<CommandResult> made = runAll(commands, jobs);
  for (size_t i = 0; i < made.size(); ++i) {
    const std::string base = dir + "/" + wanted[i].first;
    CorpusKey key{wanted[i].first, base + ".pk8", base + ".crt", loadPemSigner(base + ".both"), ""};
    if (made[i].exitCode != 0 || key.certificate.der.empty()) {
      corpus.problem = commands[i] + ": " + made[i].output;
      return false;
    }
    key.md5 = md5Hex(key.certificate.der);
    corpus.keys.push_back(std::move(key));
  }
  return true;
}

// ---- Packages signed by apksigner ------------------------------------------------------------

struct Base {
  std::string name;
  std::string path;
  bool v1 = false, v2 = false, v3 = false;
  int minSdk = 24;
  std::vector<const CorpusKey*> signers;  // v1 and v2 sign with all of them (rotation: the first)
  std::vector<const CorpusKey*> lineage;  // rotation: oldest first; v3 signs with the last
  std::string lineageFile;
  std::vector<uint32_t> sdks;  // the SDKs it is verified at
};

std::string flag(bool on) { return on ? "true" : "false"; }

std::string signCommand(const Base& b, const std::string& unsignedPath) {
  std::string signers;
  const std::vector<const CorpusKey*>& keys = b.lineage.empty() ? b.signers : b.lineage;
  for (size_t i = 0; i < keys.size(); ++i) {
    signers += std::string(i == 0 ? "" : " --next-signer") + " --key " + keys[i]->pk8 + " --cert " +
               keys[i]->pem;
  }
  if (!b.lineageFile.empty()) signers += " --lineage " + b.lineageFile;
  return std::string(kApksigner) + kFastJvm + " sign --min-sdk-version " +
         std::to_string(b.minSdk) + " --v1-signing-enabled " + flag(b.v1) +
         " --v2-signing-enabled " + flag(b.v2) + " --v3-signing-enabled " + flag(b.v3) +
         " --v4-signing-enabled false" + signers + " --out " + b.path + " " + unsignedPath +
         " 2>&1";
}

// The SDKs a package of these schemes is worth verifying at: below v2, the first of each scheme
// it has, and the newest.
std::vector<uint32_t> sdksOf(const Base& b) {
  std::vector<uint32_t> sdks;
  if (b.v1 && b.minSdk < 24) sdks.push_back(21);
  if (b.v2) sdks.push_back(24);
  if (b.v3) sdks.push_back(28);
  sdks.push_back(35);
  return sdks;
}

std::vector<Base> baseConfigs(const std::string& dir, const SigningCorpus& corpus) {
  const auto key = [&](const std::string& name) {
    for (const CorpusKey& k : corpus.keys) {
      if (k.name == name) return &k;
    }
    return &corpus.keys.front();
  };
  const struct {
    const char* name;
    bool v1, v2, v3;
  } schemes[] = {{"v1", true, false, false},  {"v2", false, true, false},
                 {"v3", false, false, true},  {"v1v2", true, true, false},
                 {"v2v3", false, true, true}, {"v1v2v3", true, true, true}};
  std::vector<Base> bases;
  for (const char* keyName : {"rsa", "ec", "dsa"}) {
    for (const auto& s : schemes) {
      Base b;
      b.name = std::string(s.name) + "-" + keyName;
      b.v1 = s.v1;
      b.v2 = s.v2;
      b.v3 = s.v3;
      b.minSdk = s.v1 ? 21 : s.v2 ? 24 : 28;
      b.signers = {key(keyName)};
      bases.push_back(b);
    }
  }
  // Signed for releases before SDK 18: SHA-1 digests in the v1 signature (RSA only: ECDSA comes
  // with 18, and Java refuses SHA-1 for a 2048-bit DSA key).
  for (const char* keyName : {"rsa"}) {
    Base old;
    old.name = std::string("v1-sha1-") + keyName;
    old.v1 = true;
    old.minSdk = 9;
    old.signers = {key(keyName)};
    bases.push_back(old);
  }
  Base two;
  two.name = "v1v2-two-signers";
  two.v1 = two.v2 = true;
  two.minSdk = 21;
  two.signers = {key("rsa"), key("ec")};
  bases.push_back(two);
  two.name = "v1-two-signers";
  two.v2 = false;
  bases.push_back(two);
  Base rotated;
  rotated.name = "v1v2v3-rotated";
  rotated.v1 = rotated.v2 = rotated.v3 = true;
  rotated.minSdk = 24;
  rotated.lineage = {key("rsa"), key("rsa2")};
  rotated.signers = {key("rsa")};
  rotated.lineageFile = dir + "/lineage2";
  bases.push_back(rotated);
  Base twice;
  twice.name = "v3-rotated-twice";
  twice.v3 = true;
  twice.minSdk = 28;
  twice.lineage = {key("rsa"), key("rsa2"), key("ec")};
  twice.signers = {key("rsa")};
  twice.lineageFile = dir + "/lineage3";
  bases.push_back(twice);
  for (Base& b : bases) {
    b.path = dir + "/" + b.name + ".apk";
    b.sdks = sdksOf(b);
  }
  return bases;
}

std::string rotateCommands(const std::string& dir, const SigningCorpus& corpus) {
  const auto signer = [&](const char* role, size_t k) {
    return std::string(" --") + role + " --key " + corpus.keys[k].pk8 + " --cert " +
           corpus.keys[k].pem;
  };
  // keys: 0 rsa, 1 rsa2, 2 ec
  const std::string a = std::string(kApksigner) + kFastJvm;
  return "(" + a + " rotate --out " + dir + "/lineage2" + signer("old-signer", 0) +
         signer("new-signer", 1) + " && " + a + " rotate --in " + dir + "/lineage2 --out " + dir +
         "/lineage3" + signer("old-signer", 1) + signer("new-signer", 2) + ") 2>&1";
}

// ---- Reading what was signed -----------------------------------------------------------------

struct Entry {
  std::string name;
  Bytes data;
};

struct PackageParts {
  std::vector<Entry> entries;
  Bytes signingBlock;  // empty without one
};

bool readPackage(const std::string& path, PackageParts& out) {
  ZipReader zip;
  if (zip.open(path.c_str()) != kZipOk) return false;
  for (const ZipEntryHandle handle : zip.entriesWithPrefix("")) {
    uint32_t size = 0;
    if (!zip.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr)) return false;
    Bytes data(size);
    if (zip.extractToMemory(handle, data) != static_cast<int>(size)) return false;
    out.entries.push_back({std::string(zip.entryName(handle)), std::move(data)});
  }
  const Bytes bytes = readBytes(path);
  const uint32_t cd = zip.centralDirectoryOffset();
  if (cd >= 24 && cd <= bytes.size() &&
      std::equal(bytes.begin() + cd - 16, bytes.begin() + cd, "APK Sig Block 42")) {
    const uint64_t size = u64At(bytes, cd - 24);
    if (size + 8 <= cd) {
      out.signingBlock.assign(bytes.begin() + static_cast<std::ptrdiff_t>(cd - size - 8),
                              bytes.begin() + cd);
    }
  }
  return true;
}

// Where the v1 files of the package's signers are (directly under META-INF/, as apksigner
// writes them), in name order.
struct V1Files {
  size_t signatureFile = 0, block = 0;
  std::string stem;       // "META-INF/CERT"
  std::string extension;  // ".RSA"
};

std::vector<V1Files> v1FilesOf(const PackageParts& parts) {
  std::vector<V1Files> found;
  for (size_t i = 0; i < parts.entries.size(); ++i) {
    const std::string& name = parts.entries[i].name;
    if (!name.starts_with("META-INF/") || !name.ends_with(".SF")) continue;
    const std::string stem = name.substr(0, name.size() - 3);
    for (size_t j = 0; j < parts.entries.size(); ++j) {
      const std::string& other = parts.entries[j].name;
      for (const char* ext : {".RSA", ".EC", ".DSA"}) {
        if (other == stem + ext) found.push_back({i, j, stem, ext});
      }
    }
  }
  std::sort(found.begin(), found.end(), [&](const V1Files& a, const V1Files& b) {
    return parts.entries[a.block].name < parts.entries[b.block].name;
  });
  return found;
}

// ---- Where the signing block's signatures are ------------------------------------------------

class Walk {
 public:
  Walk(const Bytes& bytes, size_t start, size_t end) : bytes_(bytes), at_(start), end_(end) {}
  bool u32(uint32_t& out) {
    if (end_ - at_ < 4) return false;
    out = u32At(bytes_, at_);
    at_ += 4;
    return true;
  }
  // A u32-length-prefixed part: [start, start + length).
  bool prefixed(size_t& start, size_t& length) {
    uint32_t n = 0;
    if (!u32(n) || n > end_ - at_) return false;
    start = at_;
    length = n;
    at_ += n;
    return true;
  }
  bool skip(size_t n) {
    if (n > end_ - at_) return false;
    at_ += n;
    return true;
  }
  bool atEnd() const { return at_ >= end_; }
  size_t at() const { return at_; }

 private:
  const Bytes& bytes_;
  size_t at_, end_;
};

struct SignerSpots {
  bool v3 = false;
  size_t signature = 0;                   // a byte inside its first signature
  size_t digest = 0;                      // a byte inside its signed data (its first digest)
  size_t publicKey = 0;                   // a byte inside its public key
  std::string md5;                        // of its first certificate
  std::vector<size_t> lineageSignatures;  // a byte inside each link's signature (node 1 on)
};

void readLineage(const Bytes& b, size_t start, size_t length, SignerSpots& out) {
  Walk value(b, start, start + length);
  uint32_t version = 0;
  if (!value.u32(version)) return;
  size_t nodeAt = 0, nodeLength = 0;
  while (!value.atEnd() && value.prefixed(nodeAt, nodeLength)) {
    Walk node(b, nodeAt, nodeAt + nodeLength);
    size_t at = 0, n = 0;
    uint32_t flags = 0, algorithm = 0;
    if (!node.prefixed(at, n) || !node.u32(flags) || !node.u32(algorithm) ||
        !node.prefixed(at, n)) {
      return;
    }
    if (n > 0) out.lineageSignatures.push_back(at + n / 2);
  }
}

bool readSigner(const Bytes& b, size_t start, size_t length, bool v3, SignerSpots& out) {
  Walk signer(b, start, start + length);
  size_t signedAt = 0, signedLength = 0, at = 0, n = 0;
  if (!signer.prefixed(signedAt, signedLength) || (v3 && !signer.skip(8))) return false;
  size_t signaturesAt = 0, signaturesLength = 0, keyAt = 0, keyLength = 0;
  if (!signer.prefixed(signaturesAt, signaturesLength) || !signer.prefixed(keyAt, keyLength)) {
    return false;
  }
  Walk signatures(b, signaturesAt, signaturesAt + signaturesLength);
  uint32_t algorithm = 0;
  if (!signatures.prefixed(at, n)) return false;
  Walk first(b, at, at + n);
  if (!first.u32(algorithm) || !first.prefixed(at, n) || n == 0) return false;
  out.signature = at + n / 2;
  out.publicKey = keyAt + keyLength / 2;
  Walk signedData(b, signedAt, signedAt + signedLength);
  size_t digestsAt = 0, digestsLength = 0, certificatesAt = 0, certificatesLength = 0;
  if (!signedData.prefixed(digestsAt, digestsLength) ||
      !signedData.prefixed(certificatesAt, certificatesLength)) {
    return false;
  }
  out.digest = digestsAt + digestsLength - 2;
  Walk certificates(b, certificatesAt, certificatesAt + certificatesLength);
  if (!certificates.prefixed(at, n)) return false;
  out.md5 = md5Hex(std::span<const uint8_t>(b).subspan(at, n));
  out.v3 = v3;
  size_t attributesAt = 0, attributesLength = 0;
  if (!v3 || !signedData.skip(8) || !signedData.prefixed(attributesAt, attributesLength)) {
    return true;
  }
  Walk attributes(b, attributesAt, attributesAt + attributesLength);
  while (!attributes.atEnd() && attributes.prefixed(at, n)) {
    Walk attribute(b, at, at + n);
    uint32_t id = 0;
    if (attribute.u32(id) && id == kRotationId) readLineage(b, at + 4, n - 4, out);
  }
  return true;
}

// The signers of the v2 and v3 pairs of `block`, offsets within the block.
std::vector<SignerSpots> blockSigners(const Bytes& block) {
  std::vector<SignerSpots> found;
  if (block.size() < 32) return found;
  Walk pairs(block, 8, block.size() - 24);
  while (!pairs.atEnd()) {
    uint32_t low = 0, high = 0, id = 0;
    if (!pairs.u32(low) || !pairs.u32(high) || high != 0 || low < 4 || !pairs.u32(id)) break;
    const size_t valueAt = pairs.at();
    if (!pairs.skip(low - 4)) break;
    if (id != kV2Id && id != kV3Id) continue;
    Walk value(block, valueAt, valueAt + low - 4);
    size_t signersAt = 0, signersLength = 0, at = 0, n = 0;
    if (!value.prefixed(signersAt, signersLength)) continue;
    Walk signers(block, signersAt, signersAt + signersLength);
    while (!signers.atEnd() && signers.prefixed(at, n)) {
      SignerSpots spots;
      if (readSigner(block, at, n, id == kV3Id, spots)) found.push_back(spots);
    }
  }
  return found;
}

// ---- The variants ------------------------------------------------------------------------------

class Writer {
 public:
  Writer(const std::string& dir, SigningCorpus& corpus) : dir_(dir), corpus_(corpus) {}

  // Writes `bytes` as a new variant verified at each of `sdks`.
  void add(const std::string& name, const Bytes& bytes, const std::vector<uint32_t>& sdks,
           const std::vector<BrokenSigner>& broken, const std::string& storedMd5 = "") {
    const std::string path = dir_ + "/" + std::to_string(count_++) + "-" + name + ".apk";
    if (!writeBytes(path, bytes)) {
      corpus_.problem = "cannot write " + path;
      return;
    }
    for (const uint32_t sdk : sdks) {
      SigningVariant v;
      v.name = name + " @" + std::to_string(sdk);
      v.path = path;
      v.sdk = sdk;
      v.broken = broken;
      v.storedMd5 = storedMd5;
      corpus_.variants.push_back(std::move(v));
    }
  }
  void addParts(const std::string& name, const PackageParts& parts,
                const std::vector<uint32_t>& sdks, const std::vector<BrokenSigner>& broken,
                const std::string& storedMd5 = "") {
    ZipBuilder zip;
    for (const Entry& e : parts.entries) zip.addStored(e.name, e.data);
    if (!parts.signingBlock.empty()) zip.beforeCentralDirectory(parts.signingBlock);
    add(name, zip.build(), sdks, broken, storedMd5);
  }
  void addPlatform(SigningVariant v, const Bytes& bytes) {
    v.path = dir_ + "/" + std::to_string(count_++) + "-platform.apk";
    v.byApksigner = false;
    if (!writeBytes(v.path, bytes)) corpus_.problem = "cannot write " + v.path;
    corpus_.variants.push_back(std::move(v));
  }

 private:
  std::string dir_;
  SigningCorpus& corpus_;
  size_t count_ = 0;
};

Bytes flipped(Bytes bytes, size_t at) {
  if (at < bytes.size()) bytes[at] ^= 0x01;
  return bytes;
}

// The block's certificate set rewritten: each certificate (DER, long form of two length bytes)
// given an indefinite length, or a length with a leading zero byte. Lengths around it follow.
Bytes indefiniteCertificate(const Bytes& der) {
  if (der.size() < 4 || der[1] != 0x82) return {};
  Bytes ber = {0x30, 0x80};
  ber.insert(ber.end(), der.begin() + 4, der.end());
  ber.insert(ber.end(), {0x00, 0x00});
  return ber;
}
Bytes paddedLengthCertificate(const Bytes& der) {
  if (der.size() < 4 || der[1] != 0x82) return {};
  Bytes ber = {0x30, 0x83, 0x00, der[2], der[3]};
  ber.insert(ber.end(), der.begin() + 4, der.end());
  return ber;
}

// The signer whose certificate the v1 block holds.
const CorpusKey& keyOfBlock(const Base& b, const Bytes& block) {
  for (const CorpusKey* k : b.signers) {
    const Bytes& der = k->certificate.der;
    if (std::search(block.begin(), block.end(), der.begin(), der.end()) != block.end()) return *k;
  }
  return *b.signers.front();
}

// Mutations of the v1 signature of a package without a signing block: where its files lie,
// how its block encodes the certificate and SignerInfo, what else its set holds.
void v1Quirks(const Base& b, const PackageParts& parts, const CorpusKey& decoy, Writer& out) {
  const std::vector<V1Files> files = v1FilesOf(parts);
  if (files.empty()) return;
  const V1Files& f = files.front();
  const CorpusKey& key = keyOfBlock(b, parts.entries[f.block].data);
  const Bytes& sf = parts.entries[f.signatureFile].data;
  const std::vector<uint32_t> both = {21, 35};
  const std::vector<uint32_t> one = {24};
  const auto placed = [&](const std::string& stem) {
    PackageParts moved = parts;
    for (const V1Files& each : files) {
      moved.entries[each.signatureFile].name = stem + each.stem.substr(9) + ".SF";
      moved.entries[each.block].name = stem + each.stem.substr(9) + each.extension;
    }
    return moved;
  };
  out.addParts(b.name + "-one-folder-down", placed("META-INF/x/"), both, {});
  if (files.size() == 1) {
    PackageParts empty = parts;
    empty.entries[f.signatureFile].name = "META-INF/.SF";
    empty.entries[f.block].name = "META-INF/" + f.extension;
    out.addParts(b.name + "-empty-stem", empty, both, {});
  }
  const auto withBlock = [&](const Bytes& block) {
    PackageParts changed = parts;
    changed.entries[f.block].data = block;
    return changed;
  };
  const auto assembled = [&](const std::vector<Bytes>& set,
                             const std::vector<SignerInfoParts>& infos) {
    return withBlock(assembleSignedData(set, infos));
  };
  const Bytes& der = key.certificate.der;
  const SignerInfoParts info = signerInfoFor(key.certificate, sf);
  const Bytes indefinite = indefiniteCertificate(der);
  if (!indefinite.empty()) {
    out.addParts(b.name + "-indefinite-certificate", assembled({indefinite}, {info}), one, {},
                 md5Hex(indefinite));
    const Bytes padded = paddedLengthCertificate(der);
    out.addParts(b.name + "-padded-length-certificate", assembled({padded}, {info}), one, {},
                 md5Hex(padded));
  }
  SignerInfoParts zeroSerial = info;
  zeroSerial.serial.insert(zeroSerial.serial.begin(), 0x00);
  out.addParts(b.name + "-zero-in-serial", assembled({der}, {zeroSerial}), one, {});
  out.addParts(b.name + "-signed-attributes",
               assembled({der}, {signerInfoFor(key.certificate, sf, true)}), one, {});
  out.addParts(b.name + "-decoy-in-set", assembled({der, decoy.certificate.der}, {info}), one, {});
  SignerInfoParts brokenDecoy = signerInfoFor(decoy.certificate, sf);
  if (brokenDecoy.signature.size() > 8) brokenDecoy.signature[8] ^= 0x01;
  const BrokenSigner decoyBroken{"v1", false, decoy.md5};
  out.addParts(b.name + "-first-signerinfo-broken",
               assembled({decoy.certificate.der, der}, {brokenDecoy, info}), one, {decoyBroken});
  // A signature under another key's algorithm name signs nothing.
  SignerInfoParts otherName = info;
  const bool rsa = key.name.starts_with("rsa");
  otherName.encryptionAlgorithm = rsa ? algorithmIdentifier("1.2.840.10045.4.3.2", false)
                                      : algorithmIdentifier("1.2.840.113549.1.1.1", true);
  const BrokenSigner keyBroken{"v1", false, key.md5};
  out.addParts(b.name + "-algorithm-of-another-key", assembled({der}, {otherName}), one,
               {keyBroken});
}

// A byte flipped in the v1 signature of the first signer: in its SignerInfo's signature, and in
// the .SF it signs. The signing block is kept (its digests then fail, which only apksigner sees).
void v1Flips(const Base& b, const PackageParts& parts, Writer& out) {
  const std::vector<V1Files> files = v1FilesOf(parts);
  if (files.empty()) return;
  const V1Files& f = files.front();
  const CorpusKey& key = keyOfBlock(b, parts.entries[f.block].data);
  const std::vector<BrokenSigner> broken = {{"v1", false, key.md5}};
  const std::vector<uint32_t> sdks = {21};
  PackageParts signature = parts;
  Bytes& block = signature.entries[f.block].data;
  block = flipped(block, block.size() - 12);
  out.addParts(b.name + "-v1-signature-flipped", signature, sdks, broken);
  PackageParts sf = parts;
  Bytes& text = sf.entries[f.signatureFile].data;
  text = flipped(text, text.size() / 2);
  out.addParts(b.name + "-sf-flipped", sf, sdks, broken);
}

// A byte flipped in each signer of the block: its signature, its signed data, its public key, and
// each link of its lineage. The package keeps its size and layout.
void blockFlips(const Base& b, const Bytes& package, const PackageParts& parts, Writer& out) {
  if (parts.signingBlock.empty()) return;
  const size_t blockStart = [&] {
    const auto at = std::search(package.begin(), package.end(), parts.signingBlock.begin(),
                                parts.signingBlock.end());
    return static_cast<size_t>(at - package.begin());
  }();
  const std::vector<SignerSpots> signers = blockSigners(parts.signingBlock);
  std::vector<uint32_t> sdks = {b.sdks.front() < 24 ? 24u : b.sdks.front(), 35};
  sdks.erase(std::unique(sdks.begin(), sdks.end()), sdks.end());
  for (size_t i = 0; i < signers.size(); ++i) {
    const SignerSpots& s = signers[i];
    const std::string scheme = s.v3 ? "v3" : "v2";
    const std::string name = b.name + "-" + scheme + "-signer" + std::to_string(i);
    const std::vector<BrokenSigner> broken = {{scheme, false, s.md5}};
    out.add(name + "-signature-flipped", flipped(package, blockStart + s.signature), sdks, broken);
    out.add(name + "-signed-data-flipped", flipped(package, blockStart + s.digest), sdks, broken);
    out.add(name + "-public-key-flipped", flipped(package, blockStart + s.publicKey), sdks, broken);
    for (size_t link = 0; link < s.lineageSignatures.size(); ++link) {
      // The link of node link + 1 is signed by node link: that past signer did not consent.
      const std::string md5 = b.lineage.size() > link ? b.lineage[link]->md5 : "";
      out.add(name + "-lineage-link" + std::to_string(link + 1) + "-flipped",
              flipped(package, blockStart + s.lineageSignatures[link]), sdks,
              {{scheme, true, md5}});
    }
  }
}

// ---- Blocks apksigner 0.9 cannot verify: the platform rules decide ----------------------------

void platformVariants(const SigningCorpus& corpus, const Bytes& dex, Writer& out) {
  const auto key = [&](const std::string& name) -> const CorpusKey& {
    for (const CorpusKey& k : corpus.keys) {
      if (k.name == name) return k;
    }
    return corpus.keys.front();
  };
  struct Signer {
    const char* key;
    uint32_t minSdk, maxSdk;
  };
  struct Pair {
    const char* scheme;
    std::vector<Signer> signers;
  };
  const struct {
    const char* name;
    std::vector<Pair> pairs;
    std::vector<uint32_t> sdks;
    bool v31Overruns;
  } shapes[] = {
      {"v3-split-by-sdk",
       {{"v2", {{"rsa", 0, 0}}}, {"v3", {{"ec", 24, 30}, {"rsa2", 31, kNoMaximum}}}},
       {23, 27, 29, 30, 31, 35},
       false},
      {"v3-for-a-future-sdk",
       {{"v2", {{"ec", 0, 0}}}, {"v3", {{"rsa2", 36, kNoMaximum}}}},
       {27, 35, 36},
       false},
      {"v31-over-v3",
       {{"v3", {{"ec", 24, kNoMaximum}}}, {"v3.1", {{"rsa", 33, kNoMaximum}}}},
       {28, 32, 33, 35},
       false},
      {"v31-for-a-future-sdk",
       {{"v3", {{"ec", 24, kNoMaximum}}}, {"v3.1", {{"rsa", 36, kNoMaximum}}}},
       {33, 35, 36},
       false},
      {"v31-two-signers",
       {{"v2", {{"ec2", 0, 0}}},
        {"v3", {{"ec", 24, kNoMaximum}}},
        {"v3.1", {{"rsa", 33, 34}, {"rsa2", 35, kNoMaximum}}}},
       {24, 30, 34, 35},
       false},
      {"v31-pair-past-the-block",
       {{"v3", {{"ec", 24, kNoMaximum}}}, {"v3.1", {{"rsa", 33, kNoMaximum}}}},
       {35},
       true},
  };
  for (const auto& shape : shapes) {
    std::vector<SigningPair> pairs;
    std::vector<PlannedSigner> planned;
    for (const Pair& pair : shape.pairs) {
      const std::string scheme = pair.scheme;
      std::vector<SchemeSigner> signers;
      for (const Signer& s : pair.signers) {
        SchemeSigner made;
        made.certificates = {key(s.key).certificate};
        made.minSdk = s.minSdk;
        made.maxSdk = s.maxSdk;
        signers.push_back(made);
        planned.push_back({scheme, key(s.key).md5, s.minSdk, s.maxSdk, false});
      }
      const uint32_t id = scheme == "v2" ? kV2Id : scheme == "v3" ? kV3Id : kV31Id;
      pairs.push_back({id, signedSchemeValue(signers, scheme != "v2")});
    }
    Bytes block = signingBlock(pairs);
    if (shape.v31Overruns) {
      size_t at = 8;
      for (size_t i = 0; i + 1 < pairs.size(); ++i) at += 12 + pairs[i].value.size();
      putU64At(block, at, block.size());
    }
    for (const uint32_t sdk : shape.sdks) {
      SigningVariant v;
      v.name = std::string(shape.name) + " @" + std::to_string(sdk);
      v.sdk = sdk;
      v.blockSigners = planned;
      v.v31PairOverruns = shape.v31Overruns;
      out.addPlatform(std::move(v), ZipBuilder()
                                        .addStored("AndroidManifest.xml", "placeholder")
                                        .addStored("classes.dex", dex)
                                        .beforeCentralDirectory(block)
                                        .build());
    }
  }
}

}  // namespace

SigningCorpus makeCorpus(const std::string& dir, unsigned jobs) {
  SigningCorpus corpus;
  if (!makeKeys(dir, jobs, corpus)) return corpus;
  const Bytes dex = DexBuilder().addClass("Lcom/corpus/Main;").build();
  const std::string unsignedPath = dir + "/unsigned.apk";
  if (!ZipBuilder()
           .addStored("AndroidManifest.xml", "placeholder")
           .addDeflated("classes.dex", dex)
           .addDeflated("res/raw/text.txt", bytesOf("some text of the package"))
           .writeFile(unsignedPath)) {
    corpus.problem = "cannot write " + unsignedPath;
    return corpus;
  }
  const CommandResult rotated = runCommand(rotateCommands(dir, corpus));
  if (rotated.exitCode != 0) {
    corpus.problem = "apksigner rotate: " + rotated.output;
    return corpus;
  }
  const std::vector<Base> bases = baseConfigs(dir, corpus);
  std::vector<std::string> commands;
  for (const Base& b : bases) commands.push_back(signCommand(b, unsignedPath));
  const std::vector<CommandResult> signedResults = runAll(commands, jobs);
  Writer out(dir, corpus);
  const CorpusKey& decoy = corpus.keys[3];  // ec2: signs nothing of the apksigner packages
  for (size_t i = 0; i < bases.size(); ++i) {
    const Base& b = bases[i];
    if (signedResults[i].exitCode != 0) {
      corpus.problem = commands[i] + ": " + signedResults[i].output;
      return corpus;
    }
    const Bytes package = readBytes(b.path);
    PackageParts parts;
    if (!readPackage(b.path, parts)) {
      corpus.problem = "cannot read back " + b.path;
      return corpus;
    }
    out.add(b.name, package, b.sdks, {});
    for (size_t k = corpus.variants.size() - b.sdks.size(); k < corpus.variants.size(); ++k) {
      for (size_t n = 0; n + 1 < b.lineage.size(); ++n) {
        corpus.variants[k].pastSigners.push_back(b.lineage[n]->md5);
      }
    }
    if (b.v1 && !b.v2 && !b.v3) v1Quirks(b, parts, decoy, out);
    if (b.v1) v1Flips(b, parts, out);
    blockFlips(b, package, parts, out);
  }
  platformVariants(corpus, dex, out);
  return corpus;
}

ApksignerVerdict parseApksignerOutput(int exitCode, const std::string& output) {
  ApksignerVerdict v;
  v.output = output;
  v.verifies = exitCode == 0 && output.find("Verifies") != std::string::npos;
  const auto said = [&](const char* line) { return output.find(line) != std::string::npos; };
  v.v1 = said("Verified using v1 scheme (JAR signing): true");
  v.v2 = said("Verified using v2 scheme (APK Signature Scheme v2): true");
  v.v3 = said("Verified using v3 scheme (APK Signature Scheme v3): true");
  for (size_t n = 1;; ++n) {
    const std::string prefix = "Signer #" + std::to_string(n) + " certificate MD5 digest: ";
    const size_t at = output.find(prefix);
    if (at == std::string::npos) break;
    std::string md5;
    for (size_t i = at + prefix.size(); i < output.size(); ++i) {
      const auto c = static_cast<unsigned char>(output[i]);
      if (std::isxdigit(c) == 0) break;
      md5 += static_cast<char>(std::toupper(c));
    }
    v.signerMd5s.push_back(md5);
  }
  return v;
}

std::vector<ApksignerVerdict> verifyWithApksigner(const std::vector<SigningVariant>& variants,
                                                  unsigned jobs) {
  std::vector<std::string> commands;
  std::vector<size_t> which;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (!variants[i].byApksigner) continue;
    const std::string sdk = std::to_string(variants[i].sdk);
    commands.push_back(std::string(kApksigner) + kFastJvm +
                       " verify -v --print-certs --min-sdk-version " + sdk + " --max-sdk-version " +
                       sdk + " " + variants[i].path + " 2>&1");
    which.push_back(i);
  }
  const std::vector<CommandResult> results = runAll(commands, jobs);
  std::vector<ApksignerVerdict> verdicts(variants.size());
  for (size_t k = 0; k < which.size(); ++k) {
    verdicts[which[k]] = parseApksignerOutput(results[k].exitCode, results[k].output);
  }
  return verdicts;
}

}  // namespace kiln::fixtures
