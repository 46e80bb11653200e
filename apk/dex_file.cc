#include "apk/dex_file.h"

#include "apk/dex_format.h"
#include "base/le_reader.h"

#include <cstring>

namespace kiln {

namespace df = dex_format;

static_assert(df::kMaxUlebBytes == 5);

namespace {

bool versionAccepted(std::string_view version, uint32_t flags) {
  if (version == "035") return true;
  if ((flags & kDexLaterVersions) == 0) return false;
  // 036 was never a valid version; 041 is a multi-DEX container with another layout.
  return version == "037" || version == "038" || version == "039" || version == "040";
}

// True when the `count` items of `width` bytes at `off` lie inside the image.
bool tableInside(const LeReader& in, uint32_t off, uint32_t count, size_t width) {
  if (count == 0) return true;
  if (count > in.size() / width) return false;
  return in.has(off, static_cast<size_t>(count) * width);
}

}  // namespace

std::string_view DexFile::versionOf(std::span<const uint8_t> buffer) {
  const LeReader in(buffer);
  if (!in.startsWith(0, df::kMagic) || !in.has(df::kVersionOffset, df::kVersionLength)) return {};
  return {reinterpret_cast<const char*>(buffer.data()) + df::kVersionOffset, 3};
}

void DexFile::clear() {
  base_ = nullptr;
  length_ = 0;
  stringIds_ = typeIds_ = classDefs_ = nullptr;
  stringCount_ = typeCount_ = classCount_ = 0;
}

int DexFile::parse(std::span<const uint8_t> buffer, uint32_t flags) {
  clear();
  if (buffer.size() < df::kHeaderSize || buffer.size() > UINT32_MAX) return kDexInvalid;
  const LeReader outer(buffer);
  std::span<const uint8_t> image = buffer;
  if (outer.startsWith(0, df::kWrapperMagic)) {
    uint32_t dexOffset = 0, dexLength = 0;
    outer.u32(df::kWrapperDexOffset, dexOffset);
    outer.u32(df::kWrapperDexLength, dexLength);
    if (std::memcmp(buffer.data() + df::kVersionOffset, "035", df::kVersionLength) != 0 ||
        !outer.has(dexOffset, dexLength) || dexLength < df::kHeaderSize) {
      return kDexInvalid;
    }
    image = buffer.subspan(dexOffset, dexLength);
  }

  const LeReader in(image);
  if (!in.startsWith(0, df::kMagic) || image[df::kVersionOffset + 3] != 0 ||
      !versionAccepted(versionOf(image), flags)) {
    return kDexInvalid;
  }
  uint32_t fileSize = 0, stringCount = 0, stringOff = 0, typeCount = 0, typeOff = 0;
  uint32_t classCount = 0, classOff = 0;
  in.u32(df::kFileSize, fileSize);
  in.u32(df::kStringIdsSize, stringCount);
  in.u32(df::kStringIdsOff, stringOff);
  in.u32(df::kTypeIdsSize, typeCount);
  in.u32(df::kTypeIdsOff, typeOff);
  in.u32(df::kClassDefsSize, classCount);
  in.u32(df::kClassDefsOff, classOff);
  if ((flags & kDexAnyFileSize) == 0 && fileSize != image.size()) return kDexInvalid;
  if (classCount == 0) return kDexInvalid;
  if (!tableInside(in, stringOff, stringCount, df::kStringIdItemSize) ||
      !tableInside(in, typeOff, typeCount, df::kTypeIdItemSize) ||
      !tableInside(in, classOff, classCount, df::kClassDefItemSize)) {
    return kDexInvalid;
  }

  base_ = image.data();
  length_ = static_cast<uint32_t>(image.size());
  // An empty table may name any offset; its pointer is formed only inside the image, since one
  // far past it would wrap the address space of a 32-bit process.
  stringIds_ = base_ + (stringCount == 0 ? 0 : stringOff);
  typeIds_ = base_ + (typeCount == 0 ? 0 : typeOff);
  classDefs_ = base_ + classOff;
  stringCount_ = stringCount;
  typeCount_ = typeCount;
  classCount_ = classCount;
  return kDexOk;
}

std::string_view DexFile::version() const {
  if (base_ == nullptr) return {};
  return versionOf(image());
}

uint32_t DexFile::tableWord(const uint8_t* table, uint32_t count, uint32_t index,
                            size_t width) const {
  uint32_t word = df::kNoIndex;
  if (index < count) {
    const LeReader in(image());
    in.u32(static_cast<size_t>(table - base_) + static_cast<size_t>(index) * width, word);
  }
  return word;
}

std::string_view DexFile::stringAt(uint32_t index, size_t limit) const {
  if (index >= stringCount_) return {};
  const uint32_t off = tableWord(stringIds_, stringCount_, index, df::kStringIdItemSize);
  if (off >= length_) return {};
  // ULEB128 length in UTF-16 units: every byte with the high bit set, then one more; five bytes
  // at most for a 32-bit value, so a run of high bytes is no length and is not walked.
  size_t pos = off;
  const size_t lengthEnd = length_ - off > df::kMaxUlebBytes ? off + df::kMaxUlebBytes : length_;
  while (pos < lengthEnd && (base_[pos] & 0x80) != 0) ++pos;
  if (pos >= lengthEnd) return {};
  ++pos;
  const size_t stop = length_ - pos > limit ? pos + limit : length_;
  const void* zero = std::memchr(base_ + pos, 0, stop - pos);
  const size_t end =
      zero != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - base_) : stop;
  return {reinterpret_cast<const char*>(base_) + pos, end - pos};
}

std::string_view DexFile::typeDescriptor(uint32_t index, size_t limit) const {
  return stringAt(tableWord(typeIds_, typeCount_, index, df::kTypeIdItemSize), limit);
}

uint32_t DexFile::classTypeIndex(uint32_t index) const {
  return tableWord(classDefs_, classCount_, index, df::kClassDefItemSize);
}

std::string_view DexFile::classDescriptor(uint32_t index, size_t limit) const {
  return typeDescriptor(classTypeIndex(index), limit);
}

bool DexFile::findsString(std::string_view text) const {
  uint32_t low = 0;
  uint32_t high = stringCount_;
  while (low < high) {
    const uint32_t mid = low + (high - low) / 2;
    // Bytes past text.size() + 1 cannot change the order or make the strings equal.
    if (stringAt(mid, text.size() + 1).compare(text) < 0) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  return low < stringCount_ && stringAt(low, text.size() + 1) == text;
}

}  // namespace kiln
