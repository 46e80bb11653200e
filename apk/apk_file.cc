#include "apk/apk_file.h"

#include "apk/dex_format.h"
#include "apk/le_reader.h"
#include "apk/signing_block_format.h"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <climits>

namespace kiln {

namespace {

struct Pkcs7Free {
  void operator()(PKCS7* p) const { PKCS7_free(p); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Pkcs7Ptr = std::unique_ptr<PKCS7, Pkcs7Free>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::string upperHex(const unsigned char* bytes, unsigned int length) {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(kHexUpper[bytes[i] >> 4]);
    text.push_back(kHexUpper[bytes[i] & 0xf]);
  }
  return text;
}

// The last certificate of a DER PKCS#7 signed-data, MD5-digested into upper-case hex.
int md5OfLastCertificate(std::span<const uint8_t> der, std::string& out) {
  const unsigned char* cursor = der.data();
  if (der.size() > static_cast<size_t>(LONG_MAX)) return kApkFailed;
  Pkcs7Ptr pkcs7(d2i_PKCS7(nullptr, &cursor, static_cast<long>(der.size())));
  if (!pkcs7 || !PKCS7_type_is_signed(pkcs7.get()) || pkcs7->d.sign == nullptr ||
      pkcs7->d.sign->cert == nullptr) {
    return kApkFailed;
  }
  X509Ptr certificate(sk_X509_pop(pkcs7->d.sign->cert));
  if (!certificate) return kApkFailed;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (X509_digest(certificate.get(), EVP_md5(), digest, &digestLength) != 1) return kApkFailed;
  out = upperHex(digest, digestLength);
  return kApkOk;
}

// The report entry of a reason FileReader or ZipReader gave.
AnalysisNote readProblemNote(const std::string& reason) {
  AnalysisCode code = AnalysisCode::kReadError;
  if (reason == kFileShrankText) code = AnalysisCode::kPackageShrank;
  if (reason == kNotRegularText) code = AnalysisCode::kNotRegularFile;
  return {code, reason, {}};
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  // Compared as C strings: a rule text ends at its first NUL byte.
  a = a.substr(0, a.find('\0'));
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

std::string dottedClassName(std::string_view descriptor) {
  if (descriptor.size() >= 2 && descriptor.front() == 'L' && descriptor.back() == ';') {
    descriptor = descriptor.substr(1, descriptor.size() - 2);
  }
  std::string name(descriptor);
  std::replace(name.begin(), name.end(), '/', '.');
  return name;
}

std::string crcText(uint32_t crc) {
  static constexpr char kHexLower[] = "0123456789abcdef";
  std::string text;
  do {
    text.insert(text.begin(), kHexLower[crc & 0xf]);
    crc >>= 4;
  } while (crc != 0);
  return text;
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
  }
  return "unknown";
}

bool ApkAnalysisReport::complete() const {
  return (dexExamined || dexNotNeeded) && !readProblem && !signatureProblem &&
         limitsReached.empty() &&
         std::all_of(dexImages.begin(), dexImages.end(),
                     [](const DexImageReport& image) { return image.read; });
}

ApkFile::ApkFile(const ApkOptions& options)
    : options_(options), zip_(options.maxZipEntries, options.maxDirectoryBytes) {
  report_.strictFormats = options.strictFormats;
}

ApkFile::~ApkFile() {
  images_.clear();
  zip_.close();
}

int ApkFile::openedCode(int zipResult) {
  if (zipResult == kZipOk) {
    if (zip_.recordsPastCount()) {
      noteLimit(AnalysisCode::kRecordsPastCount,
                "central directory records past the announced count of " +
                    std::to_string(zip_.entryCount()) + " not read");
    }
    return kApkOk;
  }
  if (zipResult == kZipLimitReached) {
    noteLimit(AnalysisCode::kZipEntriesLimit,
              "zip entries above the limit of " + std::to_string(options_.maxZipEntries));
    return kLimitReached;
  }
  if (zipResult == kZipDirectoryLimitReached) {
    noteLimit(AnalysisCode::kDirectoryBytesLimit,
              "central directory above the limit of " +
                  std::to_string(options_.maxDirectoryBytes) + " bytes");
    return kLimitReached;
  }
  if (!zip_.openFailure().empty()) report_.readProblem = readProblemNote(zip_.openFailure());
  return kApkFailed;
}

// A read that failed (the file shrank, an I/O error) or a file changed since it was opened makes
// everything read from it doubtful, so the report says so whatever was read.
void ApkFile::noteReadProblem() {
  if (report_.readProblem) return;
  if (!zip_.file().failure().empty()) {
    report_.readProblem = readProblemNote(zip_.file().failure());
  } else if (zip_.file().changedSinceOpen()) {
    report_.readProblem = {
        AnalysisCode::kPackageChanged, "the package changed while it was read", {}};
  }
}

int ApkFile::open(const std::string& path) { return openedCode(zip_.open(path.c_str())); }

int ApkFile::openFd(int fd) { return openedCode(zip_.openFd(fd)); }

void ApkFile::noteLimit(AnalysisCode code, std::string text) {
  AnalysisNote note{code, std::move(text), {}};
  auto& limits = report_.limitsReached;
  if (std::find(limits.begin(), limits.end(), note) == limits.end()) {
    limits.push_back(std::move(note));
  }
}

// Extracts one entry into a fresh anonymous mapping of exactly its recorded size. On failure
// `why` (if given) says what went wrong.
int ApkFile::extractEntry(ZipEntryHandle handle, FileMapping& out,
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
  if (!out.mapAnonymous(size)) {
    return fail(kNoMemory, AnalysisCode::kNoMemory, "no memory for the recorded size");
  }
  extractedBytes_ += size;
  // Android 9 and later install entries of unknown methods as stored data.
  const bool unknownMethod = method != 0 && method != 8;
  const bool asStored = unknownMethod && !options_.strictFormats;
  const int extracted =
      zip_.extractToMemory(handle, {out.writableAddress(), out.length()}, asStored);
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
  const std::string imageLimit = "DEX images above the limit of " + std::to_string(options_.maxDexImages);
  const AnalysisNote aboveLimit{AnalysisCode::kDexImagesLimit, "above the DEX image limit", {}};
  if (options_.maxDexImages == 0) {
    report_.dexImages.push_back({"classes.dex", "", false, aboveLimit});
    noteLimit(AnalysisCode::kDexImagesLimit, imageLimit);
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
    if (options_.strictFormats) {
      const AnalysisNote strict{AnalysisCode::kStrictFormats, "not read with strict formats", {}};
      report_.dexImages.push_back({name, "", false, strict});
      continue;
    }
    loadImage(name, handle);
  }
  return anyDexLoaded() ? kApkOk : firstResult;
}

int ApkFile::certificateFromV1(std::string& out) {
  ZipEntryHandle handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".RSA");
  if (handle == kNoZipEntry) handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".DSA");
  if (handle == kNoZipEntry && !options_.strictFormats) {
    handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".EC");
  }
  if (handle == kNoZipEntry) return kItemAbsent;
  FileMapping block;
  if (const int rc = extractEntry(handle, block, nullptr); rc != kApkOk) return rc;
  const int rc = md5OfLastCertificate(block.bytes(), out);
  if (rc == kApkOk) report_.signatureSource = SignatureScheme::kV1;
  return rc;
}

int ApkFile::certificateFromSigningBlock(std::string& out) {
#ifdef AMSCAN_HAVE_SIGNING_BLOCK
  // The block ends where the central directory starts; its footer says how long it is.
  const uint32_t directory = zip_.centralDirectoryOffset();
  if (directory < signing_format::kFooterSize) return kItemAbsent;
  std::array<uint8_t, signing_format::kFooterSize> footer{};
  if (!zip_.file().read(directory - footer.size(), footer)) return kApkFailed;
  uint64_t length = 0;
  const int located = signingBlockLength(footer, directory, length);
  if (located == kSignerAbsent) return kItemAbsent;
  if (located != kSignerFound) return kApkFailed;
  if (length > options_.maxEntryBytes) {
    noteLimit(AnalysisCode::kEntryBytesLimit,
              "APK Signing Block above the limit of " + std::to_string(options_.maxEntryBytes) +
              " bytes");
    return kLimitReached;
  }
  const auto size = static_cast<size_t>(length);
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[size]);
  if (!block) return kNoMemory;
  if (!zip_.file().read(directory - length, {block.get(), size})) return kApkFailed;
  SignerCertificate signer;
  const int found = findSignerCertificate({block.get(), size}, static_cast<uint32_t>(size), signer);
  if (found == kSignerAbsent) return kItemAbsent;
  if (found != kSignerFound) return kApkFailed;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(signer.der.data(), signer.der.size(), digest, &digestLength, EVP_md5(),
                 nullptr) != 1) {
    return kApkFailed;
  }
  out = upperHex(digest, digestLength);
  report_.signatureSource = signer.scheme;
  return kApkOk;
#else
  (void)out;
  return kItemAbsent;
#endif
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
  const int v1 = certificateFromV1(out);
  if (v1 != kApkOk && v1 != kItemAbsent) {
    report_.signatureProblem = {
        AnalysisCode::kV1SignatureUnreadable, "v1 signature block unreadable", {}};
  }
  if (v1 == kApkOk || options_.strictFormats) return v1;
  // A v1 block that cannot be read must not hide the signer that Android itself checks.
  const int block = certificateFromSigningBlock(out);
  if (block == kApkOk) {
    report_.signatureProblem.reset();
    return kApkOk;
  }
  if (block == kApkFailed) {
    report_.signatureProblem = {
        AnalysisCode::kSigningBlockMalformed, "APK Signing Block malformed", {}};
  }
  if (block == kLimitReached || block == kNoMemory) {
    report_.signatureProblem = {
        AnalysisCode::kSigningBlockNotRead, "APK Signing Block not read", {}};
  }
  return v1 != kItemAbsent ? v1 : block;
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
  return equalsIgnoringCase(entryCrc, crcText(crc));
}

bool ApkFile::anyDexLoaded() const { return !images_.empty(); }

// Class definitions, type ids and string ids can all point at one long string, or at places
// inside it, so what the lists may hold is bounded by bytes: every byte read for a name is
// counted, and a read never looks further than the bytes left (plus one, to see the excess).
int ApkFile::classNames(std::vector<std::string>& out) {
  if (!anyDexLoaded()) return kApkFailed;
  std::vector<std::string> names;
  uint64_t left = options_.maxNameBytes;
  bool tooLong = false;
  bool full = false;
  for (const auto& image : images_) {
    const DexFile& dex = image->dex;
    std::vector<bool> defined(dex.typeCount());  // at most one bit per four bytes of the image
    for (uint32_t i = 0; i < dex.classCount() && !full; ++i) {
      const uint32_t type = dex.classTypeIndex(i);
      if (type < defined.size()) {
        if (defined[type]) continue;
        defined[type] = true;
      }
      const size_t look = static_cast<size_t>(std::min<uint64_t>(kMaxDescriptorBytes, left)) + 1;
      const std::string_view descriptor = dex.classDescriptor(i, look);
      if (descriptor.size() > kMaxDescriptorBytes) {
        tooLong = true;
        left -= std::min<uint64_t>(left, descriptor.size());
      } else if (descriptor.size() > left) {
        full = true;
      } else {
        left -= descriptor.size();
        names.push_back(dottedClassName(descriptor));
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
  out = std::move(names);
  return kApkOk;
}

int ApkFile::stringConstants(std::vector<std::string>& out) {
  if (!anyDexLoaded()) return kApkFailed;
  std::vector<std::string> strings;
  uint64_t left = options_.maxNameBytes;
  for (const auto& image : images_) {
    for (uint32_t i = 0; i < image->dex.stringCount(); ++i) {
      const size_t look = static_cast<size_t>(std::min<uint64_t>(left, SIZE_MAX - 1)) + 1;
      const std::string_view text = image->dex.stringAt(i, look);
      if (text.size() > left) {
        noteLimit(AnalysisCode::kStringsLimit,
                  "strings above the limit of " + std::to_string(options_.maxNameBytes) + " bytes");
        out = std::move(strings);
        return kApkOk;
      }
      left -= text.size();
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

size_t ApkFile::dexImageCount() const { return images_.size(); }

const DexFile& ApkFile::dexImage(size_t index) const { return images_.at(index)->dex; }

}  // namespace kiln
