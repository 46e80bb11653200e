// ApkFile: one Android package under scan, as the matching engine sees it. It owns the zip
// reader over the package and the extracted DEX images, and yields the features rules are
// compared with: the MD5 of the signing certificate, named zip entries with their size and CRC-32,
// the class names defined in the DEX images and their constant strings. Its report() tells what
// was read and what was not, so that "no rule matched" can be told apart from "not analysed".
//
// By default packages are read as Android reads them today: classes.dex, classes2.dex, ... up to
// the first missing number; DEX versions 035 and 037 to 040; entries with a compression method
// other than 0 and 8 read as stored; the certificate the platform takes (the APK Signing Block's
// v3.1, else v3, else v2 signer; the v1 signer only without a block), every other signer known
// beside it; class definitions of no type dropped; names that matter found twice reported; the end
// record looked for only where the format lets it be (within a comment's length of the end).
// ApkOptions::strictFormats restores the original reading rules: classes.dex alone, DEX 035 only,
// other methods inflated, the last certificate of the first META-INF entry holding ".RSA" (else
// ".DSA"), no duplicate check, the end record looked for over the whole file.
//
// Call order: construct, open (or openFd), then certificateMd5 / matchesZipEntry at any time, and
// loadClassesDex before classNames / stringConstants. Everything it hands out is copied into the
// caller's strings. Lives for one scan; one thread at a time. Not copyable.
#ifndef AMSCAN_APK_APK_FILE_H_
#define AMSCAN_APK_APK_FILE_H_

#include "apk/apk_options.h"
#include "apk/dex_file.h"
#include "apk/mapping_pool.h"
#include "apk/signing_block.h"
#include "apk/zip_reader.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

inline constexpr int kApkOk = 0;
inline constexpr int kItemAbsent = -1;
inline constexpr int kApkFailed = -2;
// A limit of ApkOptions was reached and the item was not read (the report says which).
inline constexpr int kLimitReached = -3;
inline constexpr int kNoMemory = -4;
// kDexInvalid (-5) comes from dex_file.h.

// Longest class descriptor that names a class: the bound a class file puts on a name.
inline constexpr size_t kMaxDescriptorBytes = 65535;

// What an entry of the analysis report is about. The values and their names
// (analysisCodeName) are stable: programs and tests compare these, never the texts.
enum class AnalysisCode {
  // A limit reached (limitsReached), each named after the setting of ApkOptions it comes from.
  kZipEntriesLimit,      // "zip-entries-limit": more entries than maxZipEntries; not read
  kDirectoryBytesLimit,  // "directory-bytes-limit": a central directory above
                         // maxDirectoryBytes; not read
  kRecordsPastCount,     // "records-past-count": central directory records past the count its
                         // end record announces; not read
  kEntryBytesLimit,      // "entry-bytes-limit": an entry larger than maxEntryBytes; not extracted
  kTotalBytesLimit,      // "total-bytes-limit": extraction past maxTotalBytes; skipped
  kDexImagesLimit,       // "dex-images-limit": more DEX images than maxDexImages
  kDescriptorTooLong,    // "descriptor-too-long": descriptors above kMaxDescriptorBytes left out
  kClassNamesLimit,      // "class-names-limit": class names past maxNameBytes left out
  kStringsLimit,         // "strings-limit": strings past maxNameBytes left out
  // Why a DEX image was not read (DexImageReport::skipReason), besides the limits above.
  kDexInvalid,        // "dex-invalid": not a valid DEX of an accepted version
  kDexContainer,      // "dex-container": DEX 041, several DEX files in one container
  kEntryUnreadable,   // "entry-unreadable": its entry information cannot be read
  kNoMemory,          // "no-memory": the memory for its recorded size was not obtained
  kExtractionFailed,  // "extraction-failed": it does not inflate to its recorded size
  kUnknownMethod,     // "unknown-method": the same, for a method other than 0 and 8
  kStrictFormats,     // "strict-formats": the original reading rules read classes.dex only
  // Why the certificate could not be read (signatureProblem).
  kV1SignatureUnreadable,  // "v1-signature-unreadable"
  kSigningBlockMalformed,  // "signing-block-malformed"
  kBlockSignerUnreadable,  // "block-signer-unreadable": a signer or lineage of the signing
                           // block other than the one taken cannot be read
  kSigningBlockNotRead,    // "signing-block-not-read": above maxEntryBytes, or no memory for it
  // Why the package file could not be read as it was opened (readProblem).
  kNotRegularFile,  // "not-regular-file": a FIFO, a device, a directory; refused at open
  kPackageShrank,   // "package-shrank": cut short while it was read
  kPackageChanged,  // "package-changed": its size or times changed while it was read
  kReadError,       // "read-error": a read failed (an I/O error)
  // An entry of an unknown compression method read as stored data (readAsStored).
  kReadAsStored,  // "read-as-stored"
  // Signature files that are none (signatureDecoys), `entry` set.
  kSignatureDecoy,       // "signature-decoy": looks like a signature file, is not one
  kUnnamedCertificates,  // "unnamed-certificates": certificates of a v1 block that no
                         // SignerInfo names
  // A name that matters found more than once (duplicateEntries), `entry` set.
  kDuplicateEntry,  // "duplicate-entry"
  // ApkOptions::deadline passed: what was left was not read (limitsReached; a DEX image's
  // skipReason).
  kScanTimeLimit,  // "scan-time-limit"
};

// The stable name of `code`, such as "dex-images-limit". Static storage.
const char* analysisCodeName(AnalysisCode code);

// One entry of the analysis report: a code for programs and a short text for people.
struct AnalysisNote {
  AnalysisCode code{};
  std::string text;   // e.g. "DEX images above the limit of 64"; wording may change
  std::string entry;  // the zip entry it is about (read as stored, decoy, duplicate); else empty
  bool operator==(const AnalysisNote&) const = default;
};

// What one listed name costs beyond its bytes (the string object, and the view the class merges
// keep of it), charged against ApkOptions::maxNameBytes with each name.
inline constexpr size_t kNameOverheadBytes = sizeof(std::string) + sizeof(std::string_view);

// Class names laid end to end in one buffer, which costs one allocation where a string per name
// costs one each. Name i is bytes[ends[i - 1], ends[i]) (from 0 for the first); the view
// operator[] gives lives while the list is unchanged.
struct ClassNameList {
  std::string bytes;
  std::vector<size_t> ends;

  size_t size() const { return ends.size(); }
  std::string_view operator[](size_t i) const {
    const size_t start = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(start, ends[i] - start);
  }
};

// One DEX entry of the package, read or skipped.
struct DexImageReport {
  std::string name;     // "classes.dex", "classes2.dex", ...
  std::string version;  // "035", "039", ...; empty when the entry was never extracted
  bool read = false;
  std::optional<AnalysisNote> skipReason;  // why it was not read; empty when read
};

// One certificate that signs the package, as an MD5 text.
struct SignerIdentityReport {
  SignatureScheme scheme = SignatureScheme::kNone;
  bool pastSigner = false;  // a past signer of a v3 / v3.1 proof-of-rotation lineage
  std::string md5;          // 32 upper-case hex digits
  // Its signature verifies (see certificateMd5). An unverified signer is listed, never taken as
  // the package's certificate, never matched. The strict reading verifies nothing.
  bool verified = false;
  // The SDK range a v3 or v3.1 signer serves (a past signer: its signer's); 0 and 0 otherwise.
  // Only signers whose range holds the target SDK are read.
  uint32_t minSdk = 0;
  uint32_t maxSdk = 0;
  bool operator==(const SignerIdentityReport&) const = default;
};

// What one ApkFile has read of its package.
struct ApkAnalysisReport {
  bool strictFormats = false;
  bool signatureExamined = false;                            // certificateMd5 was called
  SignatureScheme signatureSource = SignatureScheme::kNone;  // where the certificate came from
  // The Android release the certificate was chosen for (ApkOptions::targetSdk).
  uint32_t targetSdk = kNewestKnownSdk;
  // A device of that release refuses the package: its v3 signers all serve other SDKs. No
  // certificate is taken; the signers are still listed, and verified ones still match.
  bool refusedForTargetSdk = false;
  bool dexExamined = false;   // loadClassesDex was called
  bool dexNotNeeded = false;  // no rule could use the DEX images, so none was read
  std::vector<DexImageReport> dexImages;
  // Entries of an unknown method read as stored data, once each (kReadAsStored, `entry` set).
  std::vector<AnalysisNote> readAsStored;
  // Why a signature present could not be read; empty when every one was read or the package
  // holds no signature.
  std::optional<AnalysisNote> signatureProblem;
  // Why the package file itself could not be read as it was when opened (kNotRegularFile,
  // kPackageShrank, kPackageChanged, kReadError); empty when every read succeeded.
  std::optional<AnalysisNote> readProblem;
  // Every certificate that claims to sign the package, verified or not (certificateMd5's
  // first), unless strict.
  std::vector<SignerIdentityReport> signers;
  // True when the verified v1 signer is not the verified signer of the APK Signing Block.
  bool signersDisagree = false;
  // Entries that look like signature files but are none (not directly under META-INF/, no
  // matching .SF, a name that only contains .RSA: kSignatureDecoy), and v1 blocks holding
  // certificates no SignerInfo names (kUnnamedCertificates). They never give the certificate.
  std::vector<AnalysisNote> signatureDecoys;
  // Each limit the package reached, once; what lay past it was not read.
  std::vector<AnalysisNote> limitsReached;
  // Memory for an entry the archive records could not be obtained.
  bool outOfMemory = false;
  // Every byte extracted so far (DEX images, signature blocks), released ones included: what
  // reading the package cost, for a caller that bounds several packages together.
  uint64_t bytesExtracted = 0;
  // Names that matter (classes*.dex, AndroidManifest.xml, signature files) found more than once
  // (kDuplicateEntry); Android refuses such packages, and which copy a reader takes is a guess.
  // Unless strict.
  std::vector<AnalysisNote> duplicateEntries;
  // Class definitions whose type index lies outside the type table: they name no class and were
  // left out (unless strict, where their empty name is listed once).
  uint64_t droppedClassDefinitions = 0;
  // True when the DEX images were examined (or were not needed), every one present was read in
  // full, no signature present went unread, no limit was reached, no read of the file failed,
  // memory sufficed and no name that matters repeats.
  bool complete() const;
};

// "none", "v1", "v2", "v3", "v3.1".
const char* signatureSchemeName(SignatureScheme scheme);

// The SDK range of a v3 / v3.1 signer in words: "SDK 24 to 30", "SDK 28 and up" (a maximum of
// 2147483647 or more); empty for 0 and 0 (a v1 or v2 signer, which has none).
std::string sdkRangeText(uint32_t minSdk, uint32_t maxSdk);

class ApkFile {
 public:
  // `options` is copied; the file keeps its own.
  explicit ApkFile(const ApkOptions& options);
  ~ApkFile();
  ApkFile(const ApkFile&) = delete;
  ApkFile& operator=(const ApkFile&) = delete;

  // Opens (O_RDONLY | O_CLOEXEC | O_NONBLOCK) and indexes the package. 0 on success;
  // kLimitReached (-3) when it announces more than maxZipEntries entries or its central
  // directory is above maxDirectoryBytes; kApkFailed (-2) on any other failure, at once for
  // anything but a regular file (report().readProblem then says "not a regular file").
  // Unless strict, the names that matter found more than once go to report().duplicateEntries.
  int open(const std::string& path);
  // As open, over a descriptor it takes ownership of (closed on failure too).
  int openFd(int fd);

  // Extracts and validates the DEX images (top-level names only), releasing any loaded before:
  // "classes.dex", then (unless strict) "classes2.dex", "classes3.dex", ... up to the first
  // missing number, at most maxDexImages of them. A damaged image is skipped and reported; the
  // others still count. A read that fails because the file shrank or changed since open fails the
  // image it was for and is named in report().readProblem. 0 when at least one image was read.
  // Otherwise the code of classes.dex: kItemAbsent (-1) no such entry; kApkFailed (-2) its entry
  // information or extraction failed; kLimitReached (-3) maxDexImages is 0 or its size is above
  // what maxTotalBytes leaves; kNoMemory (-4) its recorded size is 0, above the entry limit, or the
  // memory was not obtained; kDexInvalid (-5) not a valid DEX of an accepted version (header
  // file_size must equal the extracted size). Once ApkOptions::deadline has passed, the images
  // not yet read are skipped with kScanTimeLimit.
  int loadClassesDex();

  // Records in report() that the DEX images were left unread because no rule could use them.
  void noteDexNotNeeded() { report_.dexNotNeeded = true; }

  // The MD5 of the signing certificate as 32 upper-case hex digits: the certificate the platform
  // takes, of the signers whose signatures verify, on a device of ApkOptions::targetSdk. When the
  // APK Signing Block holds a verified v3.1, else v3, else v2 signer that serves the target (a
  // scheme the target verifies, a v3 / v3.1 SDK range holding it), the first of them; else the
  // v1 signer: of the pairs
  // META-INF/**/<STEM>.SF with <STEM>.RSA, .DSA or .EC (in the archive's order), the
  // certificate of the first SignerInfo whose signature verifies over its .SF, named by issuer and
  // serial. A block signer verifies when the signature of its strongest supported algorithm over
  // its signed data verifies with its public key, that key being its first certificate's; a past
  // signer when every node of its lineage is signed by the previous one. Certificates are hashed
  // as the bytes stored. The digests of the package's contents are not checked: they say whether
  // the contents are intact, not who signed (the platform checks them at install). A malformed
  // signing block is a signatureProblem and leaves the v1 signer to be used. Every signer found
  // (verified or not; v1, v2, v3, v3.1 and the past signers of their lineages) goes to
  // report().signers, decoys to signatureDecoys. Strict: the last certificate of the first
  // META-INF/ entry (in slot order) whose name holds ".RSA", else ".DSA"; nothing verified.
  // 0 with `out` set; kItemAbsent (-1) no signature found, or none that verifies; kApkFailed (-2)
  // extraction, decoding or digest failed (or the signing block is malformed); kLimitReached (-3)
  // the entry is above what maxTotalBytes leaves; kNoMemory (-4) the entry is above the entry
  // limit or its buffer was not obtained. `out` is unchanged on failure.
  int certificateMd5(std::string& out);

  // True when entry `entryName` exists, its uncompressed size equals entrySize (-1: any size),
  // and its central-directory CRC-32, written as lower-case hex without leading zeros, equals
  // entryCrc ignoring case ("*": any CRC). Reads no entry data.
  bool matchesZipEntry(std::string_view entryName, int32_t entrySize,
                       std::string_view entryCrc) const;

  // The dotted names of the class definitions (Lcom/a/B; gives com.a.B), in file order. A class
  // definition whose type an earlier one of its image already defined is a duplicate (Android
  // refuses those) and is listed once. One whose type index lies outside the type table names
  // no class: it is left out and counted in report().droppedClassDefinitions (strict: an empty
  // name is listed once for all of them). A descriptor longer than kMaxDescriptorBytes names no
  // class and is left out; once the names, each with kNameOverheadBytes, would pass
  // maxNameBytes in total, the rest are left out; both are added to report().limitsReached, and
  // so is kScanTimeLimit when ApkOptions::deadline passes first. 0 with `out` replaced (also
  // when names were left out); kApkFailed (-2) when no DEX is loaded.
  int classNames(std::vector<std::string>& out);
  // The same names, in the same order and with the same report, laid end to end.
  int classNames(ClassNameList& out);

  // Every string of the DEX string tables, bytes as stored, in table order, until they (each with
  // kNameOverheadBytes) would pass maxNameBytes in total, or until ApkOptions::deadline passes;
  // the rest are then left out and the limit reported. 0 with `out` replaced (also when strings
  // were left out); kApkFailed (-2) when no DEX is loaded.
  int stringConstants(std::vector<std::string>& out);

  // True when a lower-bound binary search of `text` in some loaded image's string table, taken in
  // the order stored, lands on `text` exactly (a table out of byte order can miss entries). False
  // when no DEX is loaded.
  bool containsStringConstant(std::string_view text) const;

  // For explanations, not for scanning: the entry name of the first loaded image whose table
  // holds `text` as containsStringConstant finds it; null when none does. Valid until the next
  // loadClassesDex or the end of this object.
  const std::string* imageHoldingString(std::string_view text) const;

  // For explanations, not for scanning: the first class definition, images in load order, whose
  // dotted name `accept` takes; its image's entry name and the name go to `image` and `name`.
  // Descriptors longer than kMaxDescriptorBytes are passed over. False when none is taken.
  bool findClass(const std::function<bool(std::string_view)>& accept, std::string& image,
                 std::string& name) const;

  // The DEX images loadClassesDex read, in load order (none before it, or when none was read).
  // A DexFile stays valid until the next loadClassesDex or the end of this ApkFile.
  size_t dexImageCount() const;
  const DexFile& dexImage(size_t index) const;
  // Its entry name ("classes.dex", "classes2.dex", ...).
  const std::string& dexImageName(size_t index) const;
  // The SHA-256 of the image at `index` as extracted, 64 lower-case hex digits; empty when the
  // digest cannot be computed (OpenSSL failed).
  std::string dexImageSha256(size_t index) const;

  // The SHA-256 of the whole package as opened (the bytes from the start of the descriptor's
  // readable range to its end at open), 64 lower-case hex digits. Reads the file again in
  // blocks. 0 with `out` set; kApkFailed (-2) when no package is open, a read fails (the file
  // shrank, an I/O error; see zip().file().readStatus()) or the digest fails; kLimitReached (-3)
  // when ApkOptions::deadline passes first. `out` is unchanged on failure.
  int packageSha256(std::string& out) const;

  const ZipReader& zip() const { return zip_; }
  const ApkAnalysisReport& report() const { return report_; }
  // ApkOptions::deadline, for the work a scan does on what this file read.
  const Deadline& deadline() const { return options_.deadline; }

 private:
  struct DexImage {
    std::string entryName;
    PooledMapping bytes;
    DexFile dex;
  };

  int extractEntry(ZipEntryHandle handle, PooledMapping& out, std::optional<AnalysisNote>* why);
  int loadDexImages();
  int findCertificateMd5(std::string& out);
  void noteReadProblem();
  int loadImage(const std::string& name, ZipEntryHandle handle);
  bool mayHoldDex(ZipEntryHandle handle, std::string& version) const;
  static AnalysisNote invalidDexReason(std::string_view version);
  int opened(const ZipStatus& status);
  void noteLimit(AnalysisCode code, std::string text);
  bool timeIsUp();
  int strictCertificate(std::string& out);
  int v1Signers(std::vector<SignerIdentityReport>& found);
  int blockSigners(std::vector<SignerIdentityReport>& found, bool& taken);
  void noteDuplicateNames();
  bool anyDexLoaded() const;

  ApkOptions options_;
  ZipReader zip_;
  std::vector<std::unique_ptr<DexImage>> images_;
  uint64_t extractedBytes_ = 0;  // what this object extracted so far, against maxTotalBytes
  ApkAnalysisReport report_;
};

// "Lcom/a/B;" -> "com.a.B": a leading 'L' and trailing ';' are dropped together (at least two
// bytes), and every '/' becomes '.'.
std::string dottedClassName(std::string_view descriptor);

// The CRC-32 as lower-case hex without leading zeros (0 gives "0").
std::string crcText(uint32_t crc);

}  // namespace kiln

#endif  // AMSCAN_APK_APK_FILE_H_
