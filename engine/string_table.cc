#include "engine/string_table.h"

#include "base/ascii.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace kiln {
namespace {

constexpr uint64_t kMultiplier = 0x9E3779B97F4A7C15ull;
constexpr size_t kBlockWords = 8;  // 64 bytes, one cache line
constexpr size_t kFilterBitsPerKey = 10;
constexpr size_t kFirstSlots = 16;
// The first-word filter: 4 to 16 bits per key, at most 256 KiB while that leaves it four bits per
// key; past that (above some 500000 keys) it leaves the cache, but still sifts.
constexpr size_t kMostStartWords = 256 * 1024 / 8;
constexpr size_t kLeastStartBitsPerKey = 4;

uint64_t load64(const char* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, sizeof word);
  return word;
}

size_t blockOf(uint64_t hash, size_t blocks) {
  return static_cast<size_t>(((hash & 0xFFFFFFFFull) * blocks) >> 32);
}

// Four bits of one block, nine hash bits each from the upper half.
template <class Visit>
void forEachBit(uint64_t hash, Visit visit) {
  for (int k = 0; k < 4; ++k) {
    const unsigned bit = static_cast<unsigned>(hash >> (32 + 9 * k)) & 511u;
    visit(bit / 64, uint64_t{1} << (bit % 64));
  }
}

// The first `n` bytes at `p` (at most eight) in a word, the rest zero: as if copied into a zeroed
// word, which is how the whole-word read below must see them too.
uint64_t loadPart(const char* p, size_t n) {
  uint64_t word = 0;
  if (n > 0) std::memcpy(&word, p, n);
  return word;
}

// The same from a full word read at `p`.
uint64_t maskPart(const char* p, size_t n) {
  const uint64_t word = load64(p);
  if (n >= 8) return word;
  return std::endian::native == std::endian::little ? word & ((uint64_t{1} << (8 * n)) - 1)
                                                    : word & ~(~uint64_t{0} >> (8 * n));
}

// Sixteen bytes a round; the last (up to) sixteen zero-padded by `part`, and the length mixed in.
template <class Part>
uint64_t hashWith(std::string_view text, Part part) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = n * kMultiplier;
  for (; n > 16; p += 16, n -= 16) {
    h = (h ^ load64(p) * kMultiplier) * 0xC2B2AE3D27D4EB4Full;
    h = std::rotl(h, 27) ^ load64(p + 8) * 0x165667B19E3779F9ull;
  }
  const uint64_t a = part(p, std::min<size_t>(n, 8));
  const uint64_t b = n > 8 ? part(p + 8, n - 8) : 0;
  return mixHash(h ^ a * kMultiplier ^ std::rotl(b * 0xC2B2AE3D27D4EB4Full, 31));
}

}  // namespace

uint64_t hashBytes(std::string_view text) { return hashWith(text, loadPart); }

uint64_t hashBytesWithin(std::string_view text, const char* readableEnd) {
  if (text.empty() || readableEnd - (text.data() + text.size()) < 16) return hashBytes(text);
  return hashWith(text, maskPart);
}

StringTable::StringTable(const std::vector<std::string_view>& keys) {
  for (const std::string_view key : keys) insert(key);
}

uint32_t StringTable::insert(std::string_view text) { return insertHashed(text, hashBytes(text)); }

uint32_t StringTable::insertHashed(std::string_view text, uint64_t hash) {
  if (const uint32_t id = findHashed(text, hash); id != kAbsent) return id;
  return add(text, hash);
}

namespace {

bool foldedEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace

uint64_t StringTable::hashFolded(std::string_view text) {
  char small[256];
  std::string large;
  char* lower = small;
  if (text.size() > sizeof small) {
    large.resize(text.size());
    lower = large.data();
  }
  for (size_t i = 0; i < text.size(); ++i) lower[i] = asciiLower(text[i]);
  return hashBytes({lower, text.size()});
}

uint32_t StringTable::insertFolded(std::string_view text) {
  const uint64_t hash = hashFolded(text);
  if (const uint32_t id = findWith(text, hash, foldedEqual); id != kAbsent) return id;
  return add(text, hash);
}

uint32_t StringTable::findFolded(std::string_view lower) const {
  if (keys_.empty() || !lengthHeld(lower.size())) return kAbsent;
  return findWith(lower, hashBytes(lower), foldedEqual);
}

uint32_t StringTable::add(std::string_view text, uint64_t hash) {
  const auto id = static_cast<uint32_t>(keys_.size());
  keys_.push_back(text);
  const size_t length = std::min(text.size(), kShortLength);
  lengths_[length / 64] |= uint64_t{1} << (length % 64);
  if (keys_.size() * 3 > slots_.size() * 2) {
    grow();  // places every key, this one too
  } else {
    place(id, hash);
  }
  return id;
}

void StringTable::adopt(TextList keys) {
  keys_ = std::move(keys);
  allocate(keys_.size());
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    const std::string_view text = keys_[id];
    const size_t length = std::min(text.size(), kShortLength);
    lengths_[length / 64] |= uint64_t{1} << (length % 64);
    place(id, hashOf_(text));
  }
}

// Doubles the slots and the filter, at most two thirds of the slots being used (a miss seldom
// reaches the slots: the filter turns it away), and places every key. The filters are sized for
// the most keys the slots take before the next growth.
void StringTable::grow() {
  allocate(keys_.size());
  for (uint32_t id = 0; id < keys_.size(); ++id) place(id, hashOf_(keys_[id]));
}

void StringTable::allocate(size_t keys) {
  slots_.assign(std::max(kFirstSlots, std::bit_ceil(keys * 3 / 2 + 1)), 0);
  const size_t most = slots_.size() * 2 / 3;
  const size_t blocks = (most * kFilterBitsPerKey + 511) / 512;
  if ((sifting_ & kHashFilter) != 0) filter_.assign(blocks * kBlockWords, 0);
  if (sifting_ == kBothFilters) {
    starts_.assign(std::max(std::min(std::bit_ceil(most / 8), kMostStartWords),
                            std::bit_ceil(keys * kLeastStartBitsPerKey) / 64),
                   0);
  }
}

void StringTable::place(uint32_t id, uint64_t hash) {
  if (!filter_.empty()) {
    uint64_t* block = &filter_[blockOf(hash, filter_.size() / kBlockWords) * kBlockWords];
    forEachBit(hash, [&](size_t word, uint64_t bit) { block[word] |= bit; });
  }
  const size_t mask = slots_.size() - 1;
  size_t slot = static_cast<size_t>(hash) & mask;
  while (slots_[slot] != 0) slot = (slot + 1) & mask;
  slots_[slot] = tagged() ? tagOf(hash) << kIdBits | (id + 1) : id + 1;
  if (!starts_.empty()) {
    const uint64_t k = startHash(firstWordOf(keys_[id]));
    starts_[static_cast<size_t>(k >> 32) & (starts_.size() - 1)] |= startBits(k);
  }
}

bool StringTable::mayHold(uint64_t hash) const {
  if (filter_.empty()) return true;  // a table made without the filter
  const uint64_t* block =
      filter_.data() + blockOf(hash, filter_.size() / kBlockWords) * kBlockWords;
  // All four loads at once, no branch between them.
  uint64_t all = ~uint64_t{0};
  forEachBit(hash, [&](size_t word, uint64_t bit) { all &= (block[word] & bit) != 0 ? ~0ull : 0; });
  return all != 0;
}

// The probes stop after one round of the slots, and an id past the keys ends them: a table read
// from a damaged file cannot loop or read outside its arrays.
uint32_t StringTable::findHashed(std::string_view text, uint64_t hash) const {
  return findWith(text, hash, [](std::string_view key, std::string_view t) { return key == t; });
}

template <class Equal>
uint32_t StringTable::findWith(std::string_view text, uint64_t hash, Equal equal) const {
  if (keys_.empty() || !mayHold(hash)) return kAbsent;
  const size_t mask = slots_.size() - 1;
  const bool tags = tagged();
  const uint32_t tag = tagOf(hash);
  size_t slot = static_cast<size_t>(hash) & mask;
  for (size_t probes = 0; probes < slots_.size() && slots_[slot] != 0; ++probes) {
    const uint32_t value = slots_[slot];
    slot = (slot + 1) & mask;
    // Another tag is another key: its place need not be read.
    if (tags && value >> kIdBits != tag) continue;
    const uint32_t id = (tags ? value & kIdMask : value) - 1;
    if (id >= keys_.size()) return kAbsent;
    // The length, held beside the text's place, turns most other keys away before their bytes
    // are read.
    if (keys_.refs()[id].length == text.size() && equal(keys_[id], text)) return id;
  }
  return kAbsent;
}

bool StringTable::valid() const {
  const auto powerOfTwo = [](size_t n) { return n != 0 && (n & (n - 1)) == 0; };
  if (lengths_.size() != kLengthWords) return false;
  if (keys_.size() >= UINT32_MAX) return false;
  if (keys_.empty()) return true;
  return powerOfTwo(slots_.size()) && filter_.size() % kBlockWords == 0 &&
         (starts_.empty() || powerOfTwo(starts_.size()));
}

uint32_t StringTable::find(std::string_view text) const {
  if (keys_.empty() || !lengthHeld(text.size())) return kAbsent;
  return findHashed(text, hashBytes(text));
}

uint32_t StringTable::findWithin(std::string_view text, const char* readableEnd) const {
  if (keys_.empty() || !lengthHeld(text.size())) return kAbsent;
  if (text.empty() || readableEnd - (text.data() + text.size()) < 16) return find(text);
  if (!mayStartWith(maskPart(text.data(), std::min<size_t>(text.size(), 8)))) return kAbsent;
  return findHashed(text, hashWith(text, maskPart));
}

}  // namespace kiln
