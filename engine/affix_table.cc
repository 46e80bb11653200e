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

// The near filter: three bits of one word per entry, at most 256 KiB, so that it stays in a core's
// second-level cache; the entries of the shortest lengths go there while eight bits each fit.
constexpr size_t kNearBitsPerEntry = 8;
constexpr size_t kMostNearWords = 256 * 1024 / 8;
constexpr size_t kLeastNearBitsPerEntry = 4;

// An entry's bits lie in the word its hash picks (from bits 32 and up), at bits from the top of
// the hash multiplied by one constant for "a key" and another for "begins a longer key": one load
// answers both, and the bits do not repeat the word's however many words there are.
uint64_t nearBits(uint64_t hash, bool key) {
  const uint64_t k = hash * (key ? 0x9E3779B97F4A7C15ull : 0xC2B2AE3D27D4EB4Full);
  return uint64_t{1} << (k >> 46 & 63) | uint64_t{1} << (k >> 52 & 63) | uint64_t{1} << (k >> 58);
}
size_t nearWord(uint64_t hash, size_t words) {
  return static_cast<size_t>(hash >> 32) & (words - 1);
}

// The filters take a start's hash without its lowest bit.
uint64_t filterHash(uint64_t hash) { return hash & ~uint64_t{1}; }

char byteAt(std::string_view text, size_t k, bool atEnd) {
  return atEnd ? text[text.size() - 1 - k] : text[k];
}

// The hash a key goes in by: its bytes rolled from the end the table finds it at.
template <bool kAtEnd>
uint64_t rolledKey(std::string_view text) {
  uint64_t h = kRollSeed;
  for (size_t k = 0; k < text.size(); ++k) h = roll(h, byteAt(text, k, kAtEnd));
  return mixHash(h);
}

StringTable::HashFunction keyHash(bool atEnd) { return atEnd ? rolledKey<true> : rolledKey<false>; }

}  // namespace

AffixTable::AffixTable(TextList list, bool atEnd) : keys_(keyHash(atEnd), StringTable::kNoFilter) {
  numbers_[kAtEnd] = atEnd ? 1 : 0;
  keys_.adopt(std::move(list));
  std::vector<uint32_t> lengths;
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    const std::string_view text = keys_.key(id);
    if (isKey(text)) lengths.push_back(static_cast<uint32_t>(text.size()));
  }
  std::sort(lengths.begin(), lengths.end());
  lengths.erase(std::unique(lengths.begin(), lengths.end()), lengths.end());
  lengths_ = FlatArray<uint32_t>(std::vector<uint32_t>(lengths.begin(), lengths.end()));
  std::vector<uint32_t>().swap(lengths);

  // Every key, and the start of each key at every shorter length some key has: a name whose start
  // at a length is neither needs no longer look. The first lengths' entries go in the near filter.
  const size_t nearFirst = nearLengths();
  numbers_[kNearLengths] = nearFirst;
  // Counted first, then marked, with no list of the starts held: they are the most entries a
  // load makes.
  size_t nearCount = 0, farCount = 0;
  forEachStart([&](size_t j, uint64_t, bool) { ++(j < nearFirst ? nearCount : farCount); });
  // Past the budget only when the shortest length alone has more entries: then at four bits each.
  near_.assign(std::max(std::clamp<size_t>(std::bit_ceil(nearCount * kNearBitsPerEntry / 64), 1,
                                           kMostNearWords),
                        std::bit_ceil(nearCount * kLeastNearBitsPerEntry / 64)),
               0);
  if (farCount > 0) filter_.assign((farCount * kFilterBitsPerEntry + 511) / 512 * kBlockWords, 0);
  forEachStart([&](size_t j, uint64_t hash, bool key) {
    const uint64_t sifted = filterHash(hash);
    if (j < nearFirst) {
      near_[nearWord(sifted, near_.size())] |= nearBits(sifted, key);
    } else {
      mark(sifted, key);
    }
  });
}

// The keys come in the order of the bytes the table reads them from (ids are positions in the
// sorted list), so the keys that share a start stand together: a start is the previous key's too
// when that key shares its bytes and goes on past it. A start that is a key itself is never
// another key's, keys being distinct.
template <class Visit>
void AffixTable::forEachStart(Visit&& visit) const {
  const bool fromEnd = atEnd();
  std::string_view previous;
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    const std::string_view text = keys_.key(id);
    if (!isKey(text)) continue;
    const size_t common = std::min(previous.size(), text.size());
    size_t shared = 0;
    while (shared < common && byteAt(previous, shared, fromEnd) == byteAt(text, shared, fromEnd)) {
      ++shared;
    }
    uint64_t h = kRollSeed;
    size_t rolled = 0;
    for (size_t j = 0; j < lengths_.size() && lengths_[j] <= text.size(); ++j) {
      const size_t length = lengths_[j];
      for (; rolled < length; ++rolled) h = roll(h, byteAt(text, rolled, fromEnd));
      const bool key = length == text.size();
      if (key || shared < length || previous.size() <= length) visit(j, mixHash(h), key);
    }
    previous = text;
  }
}

// The number of lengths, from the shortest, whose entries fit in the near filter at
// kNearBitsPerEntry bits each (at least one), counting one entry per key and length it reaches.
size_t AffixTable::nearLengths() const {
  std::vector<size_t> endingAt(lengths_.size());  // keys per length
  size_t reaching = 0;
  for (uint32_t id = 0; id < keys_.size(); ++id) {
    if (!isKey(keys_.key(id))) continue;
    const auto at = std::lower_bound(lengths_.begin(), lengths_.end(), keys_.key(id).size());
    ++endingAt[static_cast<size_t>(at - lengths_.begin())];
    ++reaching;
  }
  size_t entries = 0, lengths = 0;
  for (; lengths < lengths_.size(); ++lengths) {
    entries += reaching;
    if (lengths > 0 && entries * kNearBitsPerEntry > kMostNearWords * 64) break;
    reaching -= endingAt[lengths];
  }
  return lengths;
}

// Which of kKeyBits and kLongerBits the near filter may hold for `hash`.
unsigned AffixTable::nearProbe(uint64_t hash) const {
  const uint64_t word = near_[nearWord(hash, near_.size())];
  const uint64_t key = nearBits(hash, true), longer = nearBits(hash, false);
  return ((word & key) == key ? kKeyBits : 0) | ((word & longer) == longer ? kLongerBits : 0);
}

void AffixTable::mark(uint64_t hash, bool key) {
  uint64_t* block = &filter_[blockOf(hash, filter_.size() / kBlockWords) * kBlockWords];
  forEachBit(key ? keyBits(hash) : longerBits(hash),
             [&](size_t w, uint64_t bit) { block[w] |= bit; });
}

bool AffixTable::valid() const {
  if (!keys_.valid() || numbers_.size() != 2) return false;
  if (keys_.empty()) return true;
  const size_t near = near_.size();
  return near != 0 && (near & (near - 1)) == 0 && filter_.size() % kBlockWords == 0 &&
         nearLengthCount() <= lengths_.size() &&
         (nearLengthCount() == lengths_.size() || !filter_.empty());
}

void AffixTable::find(std::string_view name, std::vector<uint32_t>& found) const {
  if (keys_.empty()) return;
  const bool fromEnd = atEnd();
  const size_t nearCount = nearLengthCount();
  const size_t blocks = filter_.size() / kBlockWords;
  uint64_t h = kRollSeed;
  size_t rolled = 0;
  for (size_t j = 0; j < lengths_.size() && lengths_[j] <= name.size(); ++j) {
    const size_t length = lengths_[j];
    for (; rolled < length; ++rolled) h = roll(h, byteAt(name, rolled, fromEnd));
    const uint64_t hash = mixHash(h);
    const uint64_t sifted = filterHash(hash);
    const unsigned bits =
        j < nearCount ? nearProbe(sifted)
                      : probe(filter_.data() + blockOf(sifted, blocks) * kBlockWords, sifted);
    if ((bits & kKeyBits) != 0) {
      const std::string_view part =
          fromEnd ? name.substr(name.size() - length) : name.substr(0, length);
      if (const uint32_t id = keys_.findHashed(part, hash); id != StringTable::kAbsent) {
        found.push_back(id);
      }
    }
    if ((bits & kLongerBits) == 0) break;
  }
}

}  // namespace kiln
