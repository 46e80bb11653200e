#include "apk/apk_file.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <new>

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

constexpr char kHexUpper[] = "0123456789ABCDEF";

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
  std::string text;
  for (unsigned int i = 0; i < digestLength; ++i) {
    text.push_back(kHexUpper[digest[i] >> 4]);
    text.push_back(kHexUpper[digest[i] & 0xf]);
  }
  out = std::move(text);
  return kApkOk;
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

ApkFile::ApkFile(const ApkOptions& options) : options_(options) {}

ApkFile::~ApkFile() {
  images_.clear();
  zip_.close();
}

int ApkFile::open(const std::string& path) {
  return zip_.open(path.c_str()) == kZipOk ? kApkOk : kApkFailed;
}

int ApkFile::openFd(int fd) { return zip_.openFd(fd) == kZipOk ? kApkOk : kApkFailed; }

// Extracts one entry into a fresh anonymous mapping of exactly its recorded size.
int ApkFile::extractEntry(ZipEntryHandle handle, FileMapping& out) const {
  uint32_t size = 0;
  if (!zip_.getEntryInfo(handle, nullptr, &size, nullptr, nullptr, nullptr)) return kApkFailed;
  // The recorded size is the archive's claim; above the limit it is not believed enough to
  // reserve the memory.
  if (size > options_.maxEntryBytes) return kNoMemory;
  if (!out.mapAnonymous(size)) return kNoMemory;
  const int extracted = zip_.extractToMemory(handle, {out.writableAddress(), out.length()});
  if (extracted < 0 || static_cast<uint32_t>(extracted) != size) {
    out.release();
    return kApkFailed;
  }
  return kApkOk;
}

int ApkFile::loadClassesDex() {
  images_.clear();
  const ZipEntryHandle handle = zip_.findEntry("classes.dex");
  if (handle == kNoZipEntry) return kItemAbsent;
  auto image = std::make_unique<DexImage>();
  image->entryName = "classes.dex";
  if (const int rc = extractEntry(handle, image->bytes); rc != kApkOk) return rc;
  if (image->dex.parse(image->bytes.bytes(), 0) != kDexOk) return kDexInvalid;
  images_.push_back(std::move(image));
  return kApkOk;
}

int ApkFile::certificateMd5(std::string& out) {
  ZipEntryHandle handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".RSA");
  if (handle == kNoZipEntry) handle = zip_.findEntryByPrefixAndInfix("META-INF/", ".DSA");
  if (handle == kNoZipEntry) return kItemAbsent;
  FileMapping block;
  if (const int rc = extractEntry(handle, block); rc != kApkOk) return rc;
  return md5OfLastCertificate(block.bytes(), out);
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

int ApkFile::classNames(std::vector<std::string>& out) const {
  if (!anyDexLoaded()) return kApkFailed;
  std::vector<std::string> names;
  for (const auto& image : images_) {
    for (uint32_t i = 0; i < image->dex.classCount(); ++i) {
      names.push_back(dottedClassName(image->dex.classDescriptor(i)));
    }
  }
  out = std::move(names);
  return kApkOk;
}

int ApkFile::stringConstants(std::vector<std::string>& out) const {
  if (!anyDexLoaded()) return kApkFailed;
  std::vector<std::string> strings;
  for (const auto& image : images_) {
    for (uint32_t i = 0; i < image->dex.stringCount(); ++i) {
      strings.emplace_back(image->dex.stringAt(i));
    }
  }
  out = std::move(strings);
  return kApkOk;
}

bool ApkFile::containsStringConstant(std::string_view text) const {
  for (const auto& image : images_) {
    const DexFile& dex = image->dex;
    uint32_t low = 0, high = dex.stringCount();
    while (low < high) {
      const uint32_t mid = low + (high - low) / 2;
      const std::string_view candidate = dex.stringAt(mid);
      // Byte order: the DEX sorts by UTF-16 code units, which byte order of MUTF-8 follows.
      const int order = candidate.compare(text);
      if (order == 0) return true;
      if (order < 0) {
        low = mid + 1;
      } else {
        high = mid;
      }
    }
  }
  return false;
}

}  // namespace kiln
