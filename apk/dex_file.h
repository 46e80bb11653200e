// DexFile: validates an in-memory Dalvik executable (a classes*.dex image, or an optimized DEX
// that wraps one in a "dey" header) and reads its string, type and class tables. It copies
// nothing: every pointer and view points into the caller's buffer, which must outlive the DexFile.
// parse also checks that the three tables lie inside the image, so the readers below never leave
// it. After parse, const use from several threads is safe; parse itself needs exclusive use.
#ifndef AMSCAN_APK_DEX_FILE_H_
#define AMSCAN_APK_DEX_FILE_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>

namespace kiln {

inline constexpr int kDexOk = 0;
inline constexpr int kDexInvalid = -5;

// parse flags.
inline constexpr uint32_t kDexAnyFileSize = 2;    // accept a header file_size != image length
inline constexpr uint32_t kDexLaterVersions = 4;  // accept 037, 038, 039, 040 beside 035

class DexFile {
 public:
  DexFile() = default;
  DexFile(const DexFile&) = delete;
  DexFile& operator=(const DexFile&) = delete;

  // 0 when `buffer` holds a valid DEX: at least 112 bytes; magic "dex\n" with version "035" (and,
  // with kDexLaterVersions, 037 to 040); header file_size equal to the image length (unless
  // kDexAnyFileSize); a non-zero class count; string, type and class tables inside the image. A
  // "dey\n" wrapper with version "035" whose DEX lies inside the buffer is unwrapped first, the
  // inner DEX then being the image. kDexInvalid (-5) otherwise, with the DexFile left empty.
  int parse(std::span<const uint8_t> buffer, uint32_t flags);

  // The three version digits of a plain DEX image ("035", "041", ...), or empty when it does not
  // start with "dex\n". Reads nothing past the eighth byte.
  static std::string_view versionOf(std::span<const uint8_t> buffer);

  bool valid() const { return base_ != nullptr; }
  const uint8_t* base() const { return base_; }
  const uint8_t* stringIds() const { return stringIds_; }
  const uint8_t* typeIds() const { return typeIds_; }
  std::span<const uint8_t> image() const { return {base_, length_}; }
  std::string_view version() const;

  uint32_t stringCount() const { return stringCount_; }
  uint32_t typeCount() const { return typeCount_; }
  uint32_t classCount() const { return classCount_; }

  // Largest string a reader looks at in one call (more than any image can hold).
  static constexpr size_t kWholeString = SIZE_MAX;

  // The MUTF-8 bytes of string `index` (its ULEB128 length skipped, up to its zero byte or the
  // image's end), cut after `limit` bytes: a caller that must know whether a string is longer
  // than n asks for n + 1, and the search for the zero byte never goes further. Empty when the
  // index is out of range, its data offset lies outside the image, or the length prefix runs
  // longer than the five bytes a 32-bit ULEB128 can take.
  std::string_view stringAt(uint32_t index, size_t limit = kWholeString) const;
  // The descriptor of type `index`, cut as stringAt cuts; empty when the type or its string is
  // out of range.
  std::string_view typeDescriptor(uint32_t index, size_t limit = kWholeString) const;
  // The descriptor of the type of class definition `index`, cut as stringAt cuts; empty when out
  // of range.
  std::string_view classDescriptor(uint32_t index, size_t limit = kWholeString) const;
  // The type index (class_idx) of class definition `index`; 0xffffffff when out of range.
  uint32_t classTypeIndex(uint32_t index) const;

  // True when a lower-bound binary search of `text` in the string table, taken in the order
  // stored and comparing bytes as unsigned, lands on a string equal to `text`. A table in byte
  // order finds exactly its strings; one out of order can miss some.
  bool findsString(std::string_view text) const;

  // Calls visit(text) with stringAt(index) for every index in order: the whole table in one
  // pass, without the per-call checks of stringAt.
  template <class Visit>
  void forEachString(Visit visit) const;
  // The same for the strings whose first word `want` accepts: want(word) is called for every
  // index in order with the first eight bytes of stringAt(index) (fewer when it is shorter)
  // copied into a zeroed uint64_t, and visit(text) follows when it returns true. A string that is
  // refused costs one read of a word: its end is not looked for.
  template <class Want, class Visit>
  void forEachStringStarting(Want want, Visit visit) const;

 private:
  static constexpr size_t kLengthBytes = 5;  // the most a 32-bit ULEB128 length takes

  void clear();
  // The position of the first zero byte in [pos, end), or end; end at most the image's length.
  // Eight bytes at a time: most strings are too short for a call to memchr to pay.
  size_t zeroFrom(size_t pos, size_t end) const {
    for (; end - pos >= 8; pos += 8) {
      uint64_t word = 0;
      std::memcpy(&word, base_ + pos, sizeof word);
      constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
      // The high bit of each zero byte, exactly (no carry crosses a byte).
      const uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
      if (zeros != 0) {
        const int bit = std::endian::native == std::endian::little ? std::countr_zero(zeros)
                                                                   : std::countl_zero(zeros);
        return pos + static_cast<size_t>(bit) / 8;
      }
    }
    while (pos < end && base_[pos] != 0) ++pos;
    return pos;
  }
  uint32_t tableWord(const uint8_t* table, uint32_t count, uint32_t index, size_t width) const;
  // The position just past the length of the string whose data starts at `off`, or the image's
  // length when there is no valid length there (stringAt then gives an empty text).
  size_t textStart(uint32_t off) const {
    if (off >= length_) return length_;
    // As stringAt: a ULEB128 length of at most five bytes, then the bytes up to the zero.
    size_t pos = off;
    const size_t lengthEnd = length_ - off > kLengthBytes ? off + kLengthBytes : length_;
    while (pos < lengthEnd && (base_[pos] & 0x80) != 0) ++pos;
    return pos < lengthEnd ? pos + 1 : length_;
  }
  uint32_t stringOffset(uint32_t index) const {
    const uint8_t* id = stringIds_ + static_cast<size_t>(index) * 4;
    return static_cast<uint32_t>(id[0]) | static_cast<uint32_t>(id[1]) << 8 |
           static_cast<uint32_t>(id[2]) << 16 | static_cast<uint32_t>(id[3]) << 24;
  }
  std::string_view textAt(size_t pos, size_t end) const {
    return {reinterpret_cast<const char*>(base_) + pos, end - pos};
  }

  const uint8_t* base_ = nullptr;
  uint32_t length_ = 0;
  const uint8_t* stringIds_ = nullptr;
  const uint8_t* typeIds_ = nullptr;
  const uint8_t* classDefs_ = nullptr;
  uint32_t stringCount_ = 0;
  uint32_t typeCount_ = 0;
  uint32_t classCount_ = 0;
};

template <class Visit>
void DexFile::forEachString(Visit visit) const {
  // parse checked that the table lies inside the image.
  for (uint32_t i = 0; i < stringCount_; ++i) {
    const size_t pos = textStart(stringOffset(i));
    visit(textAt(pos, zeroFrom(pos, length_)));
  }
}

template <class Want, class Visit>
void DexFile::forEachStringStarting(Want want, Visit visit) const {
  constexpr uint64_t kLow7 = 0x7F7F7F7F7F7F7F7Full;
  for (uint32_t i = 0; i < stringCount_; ++i) {
    const size_t pos = textStart(stringOffset(i));
    if (length_ - pos < 8) {
      const std::string_view text = textAt(pos, zeroFrom(pos, length_));
      uint64_t word = 0;
      if (!text.empty()) std::memcpy(&word, text.data(), text.size() < 8 ? text.size() : 8);
      if (want(word)) visit(text);
      continue;
    }
    uint64_t word = 0;
    std::memcpy(&word, base_ + pos, sizeof word);
    // The high bit of each zero byte, as in zeroFrom; the bytes from the first zero on are cleared.
    const uint64_t zeros = ~(((word & kLow7) + kLow7) | word | kLow7);
    size_t shortLength = 8;
    if (zeros != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        shortLength = static_cast<size_t>(std::countr_zero(zeros)) / 8;
        word &= (zeros & (~zeros + 1)) - 1;
      } else {
        shortLength = static_cast<size_t>(std::countl_zero(zeros)) / 8;
        word = shortLength == 0 ? 0 : word & ~(~uint64_t{0} >> (8 * shortLength));
      }
    }
    if (!want(word)) continue;
    visit(textAt(pos, shortLength < 8 ? pos + shortLength : zeroFrom(pos + 8, length_)));
  }
}

}  // namespace kiln

#endif  // AMSCAN_APK_DEX_FILE_H_
