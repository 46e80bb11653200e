#include "engine/affix_table.h"

#include <algorithm>
#include <bit>

namespace kiln {
namespace {

// A hash of a string that grows one byte at a time, so that the hashes of all the starts (or
// ends) of a name cost one walk over it; finished by a mix, since the filter and the table need
// every bit.
constexpr uint64_t kRollSeed = 0x243F6A8885A308D3ull;
uint64_t roll(uint64_t h, char c) { return (h + static_cast<uint8_t>(c) + 1) * 0x100000001B3ull; }

constexpr size_t kBlockWords = 8;  // 64 bytes, one cache line
constexpr size_t kFilterBitsPerEntry = 12;
constexpr unsigned kKeyBits = 1;
constexpr unsigned kLongerBits = 2;

size_t blockOf(uint64_t hash, size_t blocks) {
  return static_cast<size_t>(((hash & 0xFFFFFFFFull) * blocks) >> 32);
}

// Three bits of a block, nine bits each from `bits`.
template <class Visit>
void forEachBit(uint64_t bits, Visit visit) {
  for (int k = 0; k < 3; ++k) {
    const unsigned bit = static_cast<unsigned>(bits >> (9 * k)) & 511u;
    visit(bit / 64, uint64_t{1} << (bit % 64));
  }
}

uint64_t keyBits(uint64_t hash) { return hash >> 32; }
uint64_t longerBits(uint64_t hash) { return (hash * 0x9E3779B97F4A7C15ull) >> 37; }

// Which of kKeyBits and kLongerBits the block may hold for `hash`.
unsigned probe(const uint64_t* block, uint64_t hash) {
  bool key = true, longer = true;
  forEachBit(keyBits(hash), [&](size_t w, uint64_t bit) { key = key && (block[w] & bit) != 0; });
  forEachBit(longerBits(hash),
             [&](size_t w, uint64_t bit) { longer = longer && (block[w] & bit) != 0; });
  return (key ? kKeyBits : 0) | (longer ? kLongerBits : 0);
}

constexpr size_t kShortestBitsPerStart = 16;

// Bits of the hash the filter uses least.
size_t shortestBit(uint64_t hash, size_t bits) { return static_cast<size_t>((hash >> 16) % bits); }

char byteAt(std::string_view text, size_t k, bool atEnd) {
  return atEnd ? text[text.size() - 1 - k] : text[k];
}

}  // namespace

AffixTable::AffixTable(const std::vector<std::pair<std::string_view, uint32_t>>& keys, bool atEnd)
    : atEnd_(atEnd) {
  for (const auto& [text, value] : keys) {
    if (text.empty()) continue;
    uint64_t h = kRollSeed;
    for (size_t k = 0; k < text.size(); ++k) h = roll(h, byteAt(text, k, atEnd));
    if (keys_.insertHashed(text, mixHash(h)) == values_.size()) {
      values_.push_back(value);
      lengths_.push_back(static_cast<uint32_t>(text.size()));
    }
  }
  std::sort(lengths_.begin(), lengths_.end());
  lengths_.erase(std::unique(lengths_.begin(), lengths_.end()), lengths_.end());

  // Every key, and the start of each key at every shorter length some key has: a name whose start
  // at a length is neither needs no longer look.
  std::vector<std::pair<uint64_t, bool>> entries;
  // Counted first and reserved once: the largest list a load makes, grown by doubling, would leave
  // its earlier copies behind in the process's memory.
  size_t entryCount = 0;
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    const auto end = std::upper_bound(lengths_.begin(), lengths_.end(), keys_.key(id).size());
    entryCount += static_cast<size_t>(end - lengths_.begin());
  }
  entries.reserve(entryCount);
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    const std::string_view text = keys_.key(id);
    uint64_t h = kRollSeed;
    size_t rolled = 0;
    for (const uint32_t length : lengths_) {
      if (length > text.size()) break;
      for (; rolled < length; ++rolled) h = roll(h, byteAt(text, rolled, atEnd));
      entries.emplace_back(mixHash(h), length == text.size());
    }
  }
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
  const size_t blocks = std::max<size_t>(1, (entries.size() * kFilterBitsPerEntry + 511) / 512);
  filter_.assign(blocks * kBlockWords, 0);
  for (const auto& [hash, key] : entries) mark(hash, key);

  std::vector<uint64_t> shortest;
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    const std::string_view text = keys_.key(id);
    uint64_t h = kRollSeed;
    for (size_t k = 0; k < lengths_.front(); ++k) h = roll(h, byteAt(text, k, atEnd));
    shortest.push_back(mixHash(h));
  }
  std::sort(shortest.begin(), shortest.end());
  shortest.erase(std::unique(shortest.begin(), shortest.end()), shortest.end());
  const size_t bits = std::clamp<size_t>(std::bit_ceil(shortest.size() * kShortestBitsPerStart), 64,
                                         size_t{1} << 24);
  shortest_.assign(bits / 64, 0);
  for (const uint64_t hash : shortest) {
    const size_t bit = shortestBit(hash, shortest_.size() * 64);
    shortest_[bit / 64] |= uint64_t{1} << (bit % 64);
  }
}

void AffixTable::mark(uint64_t hash, bool key) {
  uint64_t* block = filter_.data() + blockOf(hash, filter_.size() / kBlockWords) * kBlockWords;
  forEachBit(key ? keyBits(hash) : longerBits(hash),
             [&](size_t w, uint64_t bit) { block[w] |= bit; });
}

void AffixTable::find(std::string_view name, std::vector<uint32_t>& found) const {
  if (keys_.empty()) return;
  const size_t blocks = filter_.size() / kBlockWords;
  uint64_t h = kRollSeed;
  size_t rolled = 0;
  for (const uint32_t length : lengths_) {
    if (length > name.size()) break;
    for (; rolled < length; ++rolled) h = roll(h, byteAt(name, rolled, atEnd_));
    const uint64_t hash = mixHash(h);
    if (length == lengths_.front()) {
      const size_t bit = shortestBit(hash, shortest_.size() * 64);
      if ((shortest_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) break;
    }
    const unsigned bits = probe(filter_.data() + blockOf(hash, blocks) * kBlockWords, hash);
    if ((bits & kKeyBits) != 0) {
      const std::string_view part =
          atEnd_ ? name.substr(name.size() - length) : name.substr(0, length);
      if (const uint32_t id = keys_.findHashed(part, hash); id != StringTable::kAbsent) {
        found.push_back(values_[id]);
      }
    }
    if ((bits & kLongerBits) == 0) break;
  }
}

}  // namespace kiln
