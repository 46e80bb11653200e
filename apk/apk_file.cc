#include "apk/apk_file.h"

#include "apk/dex_format.h"
#include "apk/signing_block_format.h"
#include "apk/v1_signature.h"
#include "base/ascii.h"
#include "base/hex.h"
#include "base/le_reader.h"
#include "crypto/digest.h"


#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <span>
#include <vector>

namespace kiln {

namespace {

// The MD5 of a certificate's DER as upper-case hex; empty when the digest fails.
std::string md5Text(std::span<const uint8_t> der) {
  std::array<uint8_t, 16> digest{};
  if (!computeDigest(DigestAlgorithm::kMd5, der, digest)) return {};
  return hexEncode(digest, HexCase::kUpper);
}

// Each certificate once per place it signs in; verified when any of its SignerInfos or signers
// verifies.
void addIdentity(std::vector<SignerIdentityReport>& list, SignerIdentityReport identity) {
  const auto known = std::find_if(list.begin(), list.end(), [&](const SignerIdentityReport& s) {
    return s.scheme == identity.scheme && s.pastSigner == identity.pastSigner &&
           s.md5 == identity.md5;
  });
  if (known == list.end()) {
    list.push_back(std::move(identity));
  } else {
    known->verified = known->verified || identity.verified;
  }
}

// The first verified signer moved to the front: the one the platform takes.
void leadWithVerified(std::vector<SignerIdentityReport>& list) {
  const auto verified = std::find_if(list.begin(), list.end(),
                                     [](const SignerIdentityReport& s) { return s.verified; });
  if (verified != list.end()) std::rotate(list.begin(), verified, verified + 1);
}

// The report entry of a failure of the package file as it was opened; none for a success, a
// fault of the contents, or a file that never opened or cannot be measured (the result of open
// says so).
std::optional<AnalysisNote> readProblemNote(const ZipStatus& status) {
  AnalysisCode code{};
  switch (status.code()) {
    case ZipCode::kNotRegular:
      code = AnalysisCode::kNotRegularFile;
      break;
    case ZipCode::kShrank:
      code = AnalysisCode::kPackageShrank;
      break;
    case ZipCode::kReadError:
      code = AnalysisCode::kReadError;
      break;
    case ZipCode::kOk:
    case ZipCode::kCannotOpen:
    case ZipCode::kUnreadable:
    case ZipCode::kNotAZip:
    case ZipCode::kEntriesLimit:
    case ZipCode::kDirectoryLimit:
    case ZipCode::kNoMemory:
      return std::nullopt;
  }
  return AnalysisNote{code, status.message(), {}};
}

void appendDotted(std::string_view descriptor, std::string& out) {
  if (descriptor.size() >= 2 && descriptor.front() == 'L' && descriptor.back() == ';') {
    descriptor = descriptor.substr(1, descriptor.size() - 2);
  }
  const size_t start = out.size();
  out.append(descriptor);
  std::replace(out.begin() + static_cast<std::ptrdiff_t>(start), out.end(), '/', '.');
}

// The digest of everything `digest` was given, as lower-case hex; empty when any step failed.
std::string finishedHex(Sha256& digest) {
  std::array<uint8_t, kSha256Size> out{};
  if (!digest.finish(out)) return {};
  return hexEncode(out);
}

}  // namespace

std::string dottedClassName(std::string_view descriptor) {
  std::string name;
  appendDotted(descriptor, name);
  return name;
}

std::string crcText(uint32_t crc) {
  const std::array<uint8_t, 4> bigEndian = {
      static_cast<uint8_t>(crc >> 24), static_cast<uint8_t>(crc >> 16),
      static_cast<uint8_t>(crc >> 8), static_cast<uint8_t>(crc)};
  std::string text = hexEncode(bigEndian);
  return text.substr(std::min(text.find_first_not_of('0'), text.size() - 1));
}

const char* signatureSchemeName(SignatureScheme scheme) {
  switch (scheme) {
    case SignatureScheme::kV1:
      return "v1";
    case SignatureScheme::kV2:
      return "v2";
    case SignatureScheme::kV3:
      return "v3";
    case SignatureScheme::kV31:
      return "v3.1";
    case SignatureScheme::kNone:
      break;
  }
  return "none";
}

std::string sdkRangeText(uint32_t minSdk, uint32_t maxSdk) {
  if (minSdk == 0 && maxSdk == 0) return "";
  if (maxSdk >= 0x7fffffffu) return "SDK " + std::to_string(minSdk) + " and up";
  return "SDK " + std::to_string(minSdk) + " to " + std::to_string(maxSdk);
}

const char* analysisCodeName(AnalysisCode code) {
  switch (code) {
    case AnalysisCode::kZipEntriesLimit:
      return "zip-entries-limit";
    case AnalysisCode::kDirectoryBytesLimit:
      return "directory-bytes-limit";
    case AnalysisCode::kRecordsPastCount:
      return "records-past-count";
    case AnalysisCode::kEntryBytesLimit:
      return "entry-bytes-limit";
    case AnalysisCode::kTotalBytesLimit:
      return "total-bytes-limit";
    case AnalysisCode::kDexImagesLimit:
      return "dex-images-limit";
    case AnalysisCode::kDescriptorTooLong:
      return "descriptor-too-long";
    case AnalysisCode::kClassNamesLimit:
      return "class-names-limit";
    case AnalysisCode::kStringsLimit:
      return "strings-limit";
    case AnalysisCode::kDexInvalid:
      return "dex-invalid";
    case AnalysisCode::kDexContainer:
      return "dex-container";
    case AnalysisCode::kEntryUnreadable:
      return "entry-unreadable";
    case AnalysisCode::kNoMemory:
      return "no-memory";
    case AnalysisCode::kExtractionFailed:
      return "extraction-failed";
    case AnalysisCode::kUnknownMethod:
      return "unknown-method";
    case AnalysisCode::kStrictFormats:
      return "strict-formats";
    case AnalysisCode::kV1SignatureUnreadable:
      return "v1-signature-unreadable";
    case AnalysisCode::kSigningBlockMalformed:
      return "signing-block-malformed";
    case AnalysisCode::kBlockSignerUnreadable:
      return "block-signer-unreadable";
    case AnalysisCode::kSigningBlockNotRead:
      return "signing-block-not-read";
    case AnalysisCode::kNotRegularFile:
      return "not-regular-file";
    case AnalysisCode::kPackageShrank:
      return "package-shrank";
    case AnalysisCode::kPackageChanged:
      return "package-changed";
    case AnalysisCode::kReadError:
      return "read-error";
    case AnalysisCode::kReadAsStored:
      return "read-as-stored";
    case AnalysisCode::kSignatureDecoy:
      return "signature-decoy";
    case AnalysisCode::kUnnamedCertificates:
      return "unnamed-certificates";
    case AnalysisCode::kDuplicateEntry:
      return "duplicate-entry";
    case AnalysisCode::kScanTimeLimit:
      return "scan-time-limit";
  }
  return "unknown";
}

bool ApkAnalysisReport::complete() const {
  return (dexExamined || dexNotNeeded) && !readProblem && !signatureProblem &&
         limitsReached.empty() && !outOfMemory && duplicateEntries.empty() &&
         droppedClassDefinitions == 0 &&
         std::all_of(dexImages.begin(), dexImages.end(),
                     [](const DexImageReport& image) { return image.read; });
}

ApkFile::ApkFile(const ApkOptions& options)
    : options_(options),
      zip_(options.maxZipEntries, options.maxDirectoryBytes,
           options.strictFormats ? kZipWholeFileEndSearch : kZipMaxEndSearchBytes) {
  report_.strictFormats = options.strictFormats;
}

ApkFile::~ApkFile() {
  images_.clear();
  zip_.close();
}

namespace {

// The names whose copy a reader takes decides what it analyses: the code, the manifest and the
// v1 signature files.
bool nameMatters(std::string_view name) {
  if (name == "AndroidManifest.xml" || isV1SignatureName(name)) return true;
  if (!name.starts_with("classes") || !name.ends_with(".dex")) return false;
  const std::string_view number = name.substr(7, name.size() - 11);
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Android refuses an archive that holds one name twice; a scanner that read one copy while a
// peer reads the other would judge another package. Sorted once, so that even an archive of
// tens of thousands of such names costs n log n.
void ApkFile::noteDuplicateNames() {
  std::vector<std::string_view> names;
  for (const ZipEntryHandle handle : zip_.entriesWithPrefix("")) {
    const std::string_view name = zip_.entryName(handle);
    if (nameMatters(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i] == names[i - 1] &&
        (report_.duplicateEntries.empty() || report_.duplicateEntries.back().entry != names[i])) {
      const std::string name(names[i]);
      report_.duplicateEntries.push_back(
          {AnalysisCode::kDuplicateEntry, "entry name " + name + " occurs more than once", name});
    }
  }
}

// The result of open and openFd for the zip reader's status.
int ApkFile::opened(const ZipStatus& status) {
  if (status.ok()) {
    if (!options_.strictFormats) noteDuplicateNames();
    if (zip_.recordsPastCount()) {
      noteLimit(AnalysisCode::kRecordsPastCount,
                "central directory records past the announced count of " +
                    std::to_string(zip_.entryCount()) + " not read");
    }
    return kApkOk;
  }
  if (status.code() == ZipCode::kEntriesLimit) {
    noteLimit(AnalysisCode::kZipEntriesLimit,
              "zip entries above the limit of " + std::to_string(options_.maxZipEntries));
    return kLimitReached;
  }
  if (status.code() == ZipCode::kDirectoryLimit) {
    noteLimit(AnalysisCode::kDirectoryBytesLimit, "central directory above the limit of " +
                                                      std::to_string(options_.maxDirectoryBytes) +
                                                      " bytes");
    return kLimitReached;
  }
  report_.readProblem = readProblemNote(status);
  return kApkFailed;
}

// A read that failed (the file shrank, an I/O error) or a file changed since it was opened makes
// everything read from it doubtful, so the report says so whatever was read.
void ApkFile::noteReadProblem() {
  if (report_.readProblem) return;
  if (!zip_.file().readStatus().ok()) {
    report_.readProblem = readProblemNote(zipStatusOf(zip_.file().readStatus()));
  } else if (zip_.file().changedSinceOpen()) {
    report_.readProblem = {
        AnalysisCode::kPackageChanged, "the package changed while it was read", {}};
  }
}

// The zip reader's integer result is what zipResult makes of its status; the package's is taken
// from the status itself.
int ApkFile::open(const std::string& path) {
  zip_.open(path.c_str());
  return opened(zip_.openStatus());
}

int ApkFile::openFd(int fd) {
  zip_.openFd(fd);
  return opened(zip_.openStatus());
}

void ApkFile::noteLimit(AnalysisCode code, std::string text) {
  AnalysisNote note{code, std::move(text), {}};
  auto& limits = report_.limitsReached;
  if (std::find(limits.begin(), limits.end(), note) == limits.end()) {
    limits.push_back(std::move(note));
  }
}

// True, with the limit noted, once the deadline has passed.
bool ApkFile::timeIsUp() {
  if (!options_.deadline.passed()) return false;
  noteLimit(AnalysisCode::kScanTimeLimit, "scan time limit reached");
  return true;
}

// Extracts one entry into a mapping of exactly its recorded size, one this thread kept from an
// earlier entry when it can (no page faults), else a fresh one. On failure `why` (if given) says
// what went wrong.
int ApkFile::extractEntry(ZipEntryHandle handle, PooledMapping& out,
                          std::optional<AnalysisNote>* why) {
  const auto fail = [why](int code, AnalysisCode cause, const char* reason) {
    if (why != nullptr) *why = AnalysisNote{cause, reason, {}};
    return code;
  };
  uint16_t method = 0;
  uint32_t size = 0;
  if (!zip_.getEntryInfo(handle, &method, &size, nullptr, nullptr, nullptr)) {
    return fail(kApkFailed, AnalysisCode::kEntryUnreadable, "entry information unreadable");
  }
  // The recorded size is the archive's claim; above the limit it is not believed enough to
  // reserve the memory.
  if (size > options_.maxEntryBytes) {
    noteLimit(AnalysisCode::kEntryBytesLimit,
              "entries above the limit of " + std::to_string(options_.maxEntryBytes) + " bytes");
    return fail(kNoMemory, AnalysisCode::kEntryBytesLimit, "recorded size above the entry limit");
  }
  const uint64_t left = options_.maxTotalBytes - std::min(options_.maxTotalBytes, extractedBytes_);
  if (size > left) {
    noteLimit(AnalysisCode::kTotalBytesLimit,
              "extracted bytes above the limit of " + std::to_string(options_.maxTotalBytes));
    return fail(kLimitReached, AnalysisCode::kTotalBytesLimit,
                "extracted bytes of the package above the total limit");
  }
  if (!out.obtain(size)) {
    report_.outOfMemory = size != 0;
    return fail(kNoMemory, AnalysisCode::kNoMemory, "no memory for the recorded size");
  }
  extractedBytes_ += size;
  report_.bytesExtracted += size;
  // Android 9 and later install entries of unknown methods as stored data.
  const bool unknownMethod = method != 0 && method != 8;
  const bool asStored = unknownMethod && !options_.strictFormats;
  const int extracted = zip_.extractToMemory(handle, out.writableBytes(), asStored);
  if (extracted < 0 || static_cast<uint32_t>(extracted) != size) {
    out.release();
    if (unknownMethod) {
      return fail(kApkFailed, AnalysisCode::kUnknownMethod,
                  "extraction failed (unknown compression method)");
    }
    return fail(kApkFailed, AnalysisCode::kExtractionFailed, "extraction failed");
  }
  if (asStored) {
    AnalysisNote note{AnalysisCode::kReadAsStored,
                      "compression method " + std::to_string(method) + " read as stored",
                      std::string(zip_.entryName(handle))};
    auto& stored = report_.readAsStored;
    const auto same = [&note](const AnalysisNote& n) { return n.entry == note.entry; };
    if (std::none_of(stored.begin(), stored.end(), same)) stored.push_back(std::move(note));
  }
  return kApkOk;
}

// False, with the version its header names, when the first bytes of the entry already show that
// parse could not accept it: neither magic, or a file_size other than the recorded size. Such an
// entry is not inflated in full (a "classes.dex" of 200 MiB of zeros). Anything else, an
// unreadable prefix included, is left to the full extraction and parse, which decide as before.
bool ApkFile::mayHoldDex(ZipEntryHandle handle, std::string& version) const {
  uint32_t size = 0;
  std::array<uint8_t, dex_format::kHeaderSize> head{};
  if (!zip_.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr)) return true;
  if (zip_.peekEntry(handle, head, true) != static_cast<int>(head.size())) return true;
  const LeReader in(head);
  uint32_t fileSize = 0;
  if (in.startsWith(0, dex_format::kWrapperMagic) ||
      (in.startsWith(0, dex_format::kMagic) && in.u32(dex_format::kFileSize, fileSize) &&
       fileSize == size)) {
    return true;
  }
  version = std::string(DexFile::versionOf(head));
  return false;
}

AnalysisNote ApkFile::invalidDexReason(std::string_view version) {
  // 041 puts several DEX files in one container whose layout has no stable description.
  if (version == "041") {
    return {AnalysisCode::kDexContainer, "DEX version 041 (container) is not read", {}};
  }
  return {AnalysisCode::kDexInvalid, "not a valid DEX of an accepted version", {}};
}

int ApkFile::loadImage(const std::string& name, ZipEntryHandle handle) {
  DexImageReport entry;
  entry.name = name;
  if (!options_.strictFormats && !mayHoldDex(handle, entry.version)) {
    entry.skipReason = invalidDexReason(entry.version);
    report_.dexImages.push_back(std::move(entry));
    return kDexInvalid;
  }
  auto image = std::make_unique<DexImage>();
  image->entryName = name;
  int rc = extractEntry(handle, image->bytes, &entry.skipReason);
  if (rc == kApkOk) {
    const uint32_t flags = options_.strictFormats ? 0 : kDexLaterVersions;
    if (image->dex.parse(image->bytes.bytes(), flags) == kDexOk) {
      entry.version = std::string(image->dex.version());
      entry.read = true;
    } else {
      entry.version = std::string(DexFile::versionOf(image->bytes.bytes()));
      rc = kDexInvalid;
      entry.skipReason = invalidDexReason(entry.version);
    }
  }
  if (entry.read) images_.push_back(std::move(image));
  report_.dexImages.push_back(std::move(entry));
  return rc;
}

int ApkFile::loadClassesDex() {
  const int rc = loadDexImages();
  noteReadProblem();
  return rc;
}

int ApkFile::loadDexImages() {
  // Images read before are released, so they no longer count against the total.
  for (const auto& image : images_) {
    extractedBytes_ -= std::min<uint64_t>(extractedBytes_, image->bytes.length());
  }
  images_.clear();
  report_.dexExamined = true;
  report_.dexImages.clear();
  const ZipEntryHandle first = zip_.findEntry("classes.dex");
  if (first == kNoZipEntry) return kItemAbsent;
  const std::string imageLimit =
      "DEX images above the limit of " + std::to_string(options_.maxDexImages);
  const AnalysisNote aboveLimit{AnalysisCode::kDexImagesLimit, "above the DEX image limit", {}};
  if (options_.maxDexImages == 0) {
    report_.dexImages.push_back({"classes.dex", "", false, aboveLimit});
    noteLimit(AnalysisCode::kDexImagesLimit, imageLimit);
    return kLimitReached;
  }
  const AnalysisNote lateNote{AnalysisCode::kScanTimeLimit, "scan time limit reached", {}};
  if (timeIsUp()) {
    report_.dexImages.push_back({"classes.dex", "", false, lateNote});
    return kLimitReached;
  }
  const int firstResult = loadImage("classes.dex", first);
  // Android's runtime loads classes2.dex, classes3.dex, ... and stops at the first gap. Every
  // name is one more lookup, so past the limit the rest are not even listed.
  for (uint32_t n = 2;; ++n) {
    const std::string name = "classes" + std::to_string(n) + ".dex";
    const ZipEntryHandle handle = zip_.findEntry(name);
    if (handle == kNoZipEntry) break;
    if (n > options_.maxDexImages) {
      report_.dexImages.push_back({name, "", false, aboveLimit});
      noteLimit(AnalysisCode::kDexImagesLimit, imageLimit);
      break;
    }
    if (timeIsUp()) {
      report_.dexImages.push_back({name, "", false, lateNote});
      break;
    }
    if (options_.strictFormats) {
      const AnalysisNote strict{AnalysisCode::kStrictFormats, "not read with strict formats", {}};
      report_.dexImages.push_back({name, "", false, strict});
      continue;
    }
    loadImage(name, handle);
  }
  return anyDexLoaded() ? kApkOk : firstResult;
}

// The first reader of packages: the first entry in slot order whose name holds ".RSA" (else
// ".DSA") anywhere after META-INF/, and the last certificate of its set.
int ApkFile::strictCertificate(std::string& out) {
  ZipEntryHandle handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".RSA");
  if (handle == kNoZipEntry) handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".DSA");
  if (handle == kNoZipEntry) return kItemAbsent;
  PooledMapping block;
  if (const int rc = extractEntry(handle, block, nullptr); rc != kApkOk) return rc;
  std::vector<uint8_t> der;
  if (lastV1Certificate(block.bytes(), der) != kV1Ok) return kApkFailed;
  std::string md5 = md5Text(der);
  if (md5.empty()) return kApkFailed;
  out = std::move(md5);
  report_.signatureSource = SignatureScheme::kV1;
  report_.signers = {{SignatureScheme::kV1, false, out, false}};
  return kApkOk;
}

// Every v1 signer, the pair that comes first in the archive first. kItemAbsent when there is no
// pair; the code of the first pair that failed when none could be read; kApkOk otherwise.
int ApkFile::v1Signers(std::vector<SignerIdentityReport>& found) {
  std::vector<std::string_view> names;
  for (const ZipEntryHandle handle : zip_.entriesWithPrefix("META-INF/")) {
    names.push_back(zip_.entryName(handle));
  }
  // The names view the central directory, so their addresses give the archive's order, the
  // order in which the signers are reported.
  std::sort(names.begin(), names.end(), [](std::string_view a, std::string_view b) {
    return std::less<const char*>()(a.data(), b.data());
  });
  V1SignatureFiles files = classifyV1SignatureFiles(names);
  for (std::string& decoy : files.decoys) {
    report_.signatureDecoys.push_back(
        {AnalysisCode::kSignatureDecoy, "looks like a signature file, is none", std::move(decoy)});
  }
  int failed = kApkOk;
  for (const V1SignerFiles& pair : files.signers) {
    PooledMapping block, signatureFile;
    V1Signers signers;
    int rc = extractEntry(zip_.findEntry(pair.blockName), block, nullptr);
    if (rc == kApkOk) rc = extractEntry(zip_.findEntry(pair.signatureFile), signatureFile, nullptr);
    if (rc == kApkOk && readV1Signers(block.bytes(), signatureFile.bytes(), signers) != kV1Ok) {
      rc = kApkFailed;
    }
    if (rc != kApkOk) {
      if (failed == kApkOk) failed = rc;
      continue;
    }
    for (const V1Signer& signer : signers.signers) {
      std::string md5 = md5Text(signer.certificate);
      if (md5.empty()) return kApkFailed;
      addIdentity(found, {SignatureScheme::kV1, false, std::move(md5), signer.verified});
    }
    if (signers.unnamedCertificates != 0) {
      report_.signatureDecoys.push_back(
          {AnalysisCode::kUnnamedCertificates,
           std::to_string(signers.unnamedCertificates) + " certificates no SignerInfo names",
           pair.blockName});
    }
  }
  if (failed != kApkOk) {
    report_.signatureProblem = {
        AnalysisCode::kV1SignatureUnreadable, "v1 signature block unreadable", {}};
  }
  leadWithVerified(found);
  if (files.signers.empty()) return kItemAbsent;
  return found.empty() ? failed : kApkOk;
}

// The signing block is read by itself: it ends where the central directory starts, and its
// footer says how long it is. A failure is noted as the signature problem it is.
int ApkFile::blockSigners(std::vector<SignerIdentityReport>& found, bool& taken) {
  const auto problem = [this](int code) {
    if (code == kApkFailed) {
      report_.signatureProblem = {
          AnalysisCode::kSigningBlockMalformed, "APK Signing Block malformed", {}};
    } else {
      report_.signatureProblem = {
          AnalysisCode::kSigningBlockNotRead, "APK Signing Block not read", {}};
    }
    return code;
  };
  const uint32_t directory = zip_.centralDirectoryOffset();
  if (directory < signing_format::kFooterSize) return kItemAbsent;
  std::array<uint8_t, signing_format::kFooterSize> footer{};
  if (!zip_.file().read(directory - footer.size(), footer)) return problem(kApkFailed);
  uint64_t length = 0;
  const int located = signingBlockLength(footer, directory, length);
  if (located == kSignerAbsent) return kItemAbsent;
  if (located != kSignerFound) return problem(kApkFailed);
  if (length > options_.maxEntryBytes) {
    noteLimit(AnalysisCode::kEntryBytesLimit, "APK Signing Block above the limit of " +
                                                  std::to_string(options_.maxEntryBytes) +
                                                  " bytes");
    return problem(kLimitReached);
  }
  const auto size = static_cast<size_t>(length);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) return problem(kNoMemory);
  if (!zip_.file().read(directory - length, {block.get(), size})) return problem(kApkFailed);
  SigningBlockSigners signers;
  const int rc = findSigningBlockSigners({block.get(), size}, static_cast<uint32_t>(size), signers,
                                         options_.targetSdk);
  if (rc == kSignerAbsent) return kItemAbsent;
  if (rc != kSignerFound) return problem(kApkFailed);
  if (signers.someUnreadable) {
    report_.signatureProblem = {AnalysisCode::kBlockSignerUnreadable,
                                "APK Signing Block: a signer or lineage unreadable",
                                {}};
  }
  for (const BlockIdentity& identity : signers.identities) {
    std::string md5 = md5Text(identity.der);
    if (md5.empty()) return kApkFailed;
    addIdentity(found, {identity.scheme, identity.pastSigner, std::move(md5), identity.verified,
                        identity.minSdk, identity.maxSdk});
  }
  // Without a signer taken for the target (no scheme it verifies, or no signer that verifies),
  // a verified signer listed first is one for other devices.
  taken = signers.signer.scheme != SignatureScheme::kNone;
  report_.refusedForTargetSdk = signers.refusesTarget;
  return kApkOk;
}

int ApkFile::certificateMd5(std::string& out) {
  const int rc = findCertificateMd5(out);
  noteReadProblem();
  return rc;
}

int ApkFile::findCertificateMd5(std::string& out) {
  report_.signatureExamined = true;
  report_.signatureSource = SignatureScheme::kNone;
  report_.signatureProblem.reset();
  report_.signers.clear();
  report_.signersDisagree = false;
  report_.refusedForTargetSdk = false;
  report_.signatureDecoys.clear();
  if (options_.strictFormats) {
    const int rc = strictCertificate(out);
    if (rc != kApkOk && rc != kItemAbsent) {
      report_.signatureProblem = {
          AnalysisCode::kV1SignatureUnreadable, "v1 signature block unreadable", {}};
    }
    return rc;
  }
  // The platform verifies the newest scheme of the signing block and reads v1 only without one;
  // a v1 signer is still one identity of the package (a rotated or second key must not wash a
  // known signer out). Only a verified signer is taken.
  std::vector<SignerIdentityReport> block;
  std::vector<SignerIdentityReport> v1;
  report_.targetSdk = options_.targetSdk;
  bool blockTaken = false;
  const int fromV1 = v1Signers(v1);
  const int fromBlock = blockSigners(block, blockTaken);
  const bool blockSigns = fromBlock == kApkOk && blockTaken;
  // A device that refuses the package takes no certificate, the v1 one neither.
  const bool v1Signs = !v1.empty() && v1.front().verified && !report_.refusedForTargetSdk;
  report_.signersDisagree = blockSigns && v1Signs && v1.front().md5 != block.front().md5;
  std::vector<SignerIdentityReport>& first = blockSigns || !v1Signs ? block : v1;
  const std::vector<SignerIdentityReport>& second = blockSigns || !v1Signs ? v1 : block;
  for (const SignerIdentityReport& identity : second) addIdentity(first, identity);
  report_.signers = first;
  if (!blockSigns && !v1Signs) {
    if (fromV1 != kApkOk && fromV1 != kItemAbsent) return fromV1;
    return fromBlock == kItemAbsent || fromBlock == kApkOk ? kItemAbsent : kApkFailed;
  }
  out = first.front().md5;
  report_.signatureSource = first.front().scheme;
  return kApkOk;
}

bool ApkFile::matchesZipEntry(std::string_view entryName, int32_t entrySize,
                              std::string_view entryCrc) const {
  const ZipEntryHandle handle = zip_.findEntry(entryName);
  if (handle == kNoZipEntry) return false;
  if (entrySize != -1) {
    uint32_t size = 0;
    if (!zip_.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr)) return false;
    if (static_cast<int64_t>(size) != entrySize) return false;
  }
  if (entryCrc == "*") return true;
  uint32_t crc = 0;
  if (!zip_.getEntryInfo(handle, nullptr, nullptr, nullptr, nullptr, &crc)) return false;
  return equalsIgnoringAsciiCase(entryCrc, crcText(crc));
}

bool ApkFile::anyDexLoaded() const { return !images_.empty(); }

// Class definitions, type ids and string ids can all point at one long string, or at places
// inside it, so what the lists may hold is bounded by bytes: every byte read for a name is
// counted, and a read never looks further than the bytes left (plus one, to see the excess).
// Each name listed also costs what holding it costs beyond its bytes (kNameOverheadBytes), so a
// table of millions of tiny or empty names stays within the budget too.
int ApkFile::classNames(std::vector<std::string>& out) {
  ClassNameList list;
  const int rc = classNames(list);
  if (rc != kApkOk) return rc;
  std::vector<std::string> names;
  names.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) names.emplace_back(list[i]);
  out = std::move(names);
  return kApkOk;
}

int ApkFile::classNames(ClassNameList& out) {
  if (!anyDexLoaded()) return kApkFailed;
  ClassNameList names;
  uint64_t left = options_.maxNameBytes;
  bool tooLong = false;
  bool full = false;
  bool emptyListed = false;
  DeadlineProbe late(options_.deadline);
  report_.droppedClassDefinitions = 0;
  for (const auto& image : images_) {
    const DexFile& dex = image->dex;
    std::vector<bool> defined(dex.typeCount());  // at most one bit per four bytes of the image
    for (uint32_t i = 0; i < dex.classCount() && !full && !late.passed(); ++i) {
      const uint32_t type = dex.classTypeIndex(i);
      if (type >= defined.size()) {
        // A class definition of no type names no class (Android's verifier refuses the image).
        // The first reader listed an empty name for each; the strict reading lists it once,
        // which the name merges cannot tell apart.
        if (options_.strictFormats && !emptyListed && left >= kNameOverheadBytes) {
          emptyListed = true;
          left -= kNameOverheadBytes;
          names.ends.push_back(names.bytes.size());
        } else if (!options_.strictFormats) {
          ++report_.droppedClassDefinitions;
        }
        continue;
      }
      if (defined[type]) continue;
      defined[type] = true;
      const size_t look = static_cast<size_t>(std::min<uint64_t>(kMaxDescriptorBytes, left)) + 1;
      const std::string_view descriptor = dex.typeDescriptor(type, look);
      if (descriptor.size() > kMaxDescriptorBytes) {
        tooLong = true;
        left -= std::min<uint64_t>(left, descriptor.size());
      } else if (descriptor.size() + kNameOverheadBytes > left) {
        full = true;
      } else {
        left -= descriptor.size() + kNameOverheadBytes;
        appendDotted(descriptor, names.bytes);
        names.ends.push_back(names.bytes.size());
      }
    }
  }
  if (tooLong) {
    noteLimit(AnalysisCode::kDescriptorTooLong,
              "class descriptors longer than " + std::to_string(kMaxDescriptorBytes) + " bytes");
  }
  if (full) {
    noteLimit(AnalysisCode::kClassNamesLimit,
              "class names above the limit of " + std::to_string(options_.maxNameBytes) + " bytes");
  }
  if (late.passed()) (void)timeIsUp();
  out = std::move(names);
  return kApkOk;
}

int ApkFile::stringConstants(std::vector<std::string>& out) {
  if (!anyDexLoaded()) return kApkFailed;
  std::vector<std::string> strings;
  uint64_t left = options_.maxNameBytes;
  DeadlineProbe late(options_.deadline);
  for (const auto& image : images_) {
    for (uint32_t i = 0; i < image->dex.stringCount(); ++i) {
      if (late.passed() && timeIsUp()) {
        out = std::move(strings);
        return kApkOk;
      }
      const size_t look = static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX - 1)) + 1;
      const std::string_view text = image->dex.stringAt(i, look);
      if (text.size() + kNameOverheadBytes > left) {
        noteLimit(AnalysisCode::kStringsLimit,
                  "strings above the limit of " + std::to_string(options_.maxNameBytes) + " bytes");
        out = std::move(strings);
        return kApkOk;
      }
      left -= text.size() + kNameOverheadBytes;
      strings.emplace_back(text);
    }
  }
  out = std::move(strings);
  return kApkOk;
}

bool ApkFile::containsStringConstant(std::string_view text) const {
  // A DEX sorts its strings by UTF-16 code units, which the byte order of MUTF-8 follows.
  return std::any_of(images_.begin(), images_.end(),
                     [&](const auto& image) { return image->dex.findsString(text); });
}

const std::string* ApkFile::imageHoldingString(std::string_view text) const {
  for (const auto& image : images_) {
    if (image->dex.findsString(text)) return &image->entryName;
  }
  return nullptr;
}

bool ApkFile::findClass(const std::function<bool(std::string_view)>& accept, std::string& image,
                        std::string& name) const {
  for (const auto& loaded : images_) {
    const DexFile& dex = loaded->dex;
    for (uint32_t i = 0; i < dex.classCount(); ++i) {
      const std::string_view descriptor = dex.classDescriptor(i, kMaxDescriptorBytes + 1);
      if (descriptor.size() > kMaxDescriptorBytes) continue;
      std::string dotted = dottedClassName(descriptor);
      if (accept(dotted)) {
        image = loaded->entryName;
        name = std::move(dotted);
        return true;
      }
    }
  }
  return false;
}

size_t ApkFile::dexImageCount() const { return images_.size(); }

const DexFile& ApkFile::dexImage(size_t index) const { return images_.at(index)->dex; }

const std::string& ApkFile::dexImageName(size_t index) const {
  return images_.at(index)->entryName;
}

std::string ApkFile::dexImageSha256(size_t index) const {
  Sha256 digest;
  digest.update(images_.at(index)->dex.image());
  return finishedHex(digest);
}

int ApkFile::packageSha256(std::string& out) const {
  const FileReader& file = zip_.file();
  if (!file.isOpen()) return kApkFailed;
  constexpr size_t kBlockBytes = 256 * 1024;
  std::vector<uint8_t> block(std::min<size_t>(kBlockBytes, file.size()));
  Sha256 digest;
  for (uint64_t at = 0; at < file.size();) {
    if (options_.deadline.passed()) return kLimitReached;
    const size_t n = std::min<uint64_t>(block.size(), file.size() - at);
    const std::span<uint8_t> part(block.data(), n);
    if (!file.read(at, part)) return kApkFailed;
    digest.update(part);
    at += n;
  }
  std::string text = finishedHex(digest);
  if (text.empty()) return kApkFailed;
  out = std::move(text);
  return kApkOk;
}

}  // namespace kiln
