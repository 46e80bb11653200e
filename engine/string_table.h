// StringTable: a set of strings, each known by an id, found by hashing. The scan looks up every
// string of a package in one (DEX strings, zip entry names, the package name, the starts and ends
// of class names) in time that does not grow with the set: a small Bloom filter answers most
// misses from the processor's cache, and an open-addressing table of ids holds the rest.
//
// Filled by insert (or the constructor), then read-only: any number of threads may call find at
// once on a table nobody inserts into. The views it is given must outlive the table. Its arrays
// may also view a mapped index cache (engine/index_cache.h): visitArrays names them, valid()
// says whether arrays so read hang together, and every lookup stays inside them whatever they
// hold.
#ifndef AMSCAN_ENGINE_STRING_TABLE_H_
#define AMSCAN_ENGINE_STRING_TABLE_H_

#include "base/flat_array.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace kiln {

// The hash StringTable uses (64 bits, any bytes).
uint64_t hashBytes(std::string_view text);

class StringTable {
 public:
  static constexpr uint32_t kAbsent = UINT32_MAX;

  // The hash the table's keys go in by; it is taken again for every key when the table grows,
  // so that no hash is held per key.
  using HashFunction = uint64_t (*)(std::string_view text);

  // Which filters a table keeps in front of its slots: the hash filter turns most misses away
  // before a slot is read (for a table looked up many times a scan), the first-word filter serves
  // startFilter. A table looked up a few times a scan needs neither.
  enum Sifting : uint8_t { kNoFilter = 0, kHashFilter = 1, kBothFilters = 3 };

  StringTable() = default;
  explicit StringTable(Sifting sifting) : sifting_(sifting) {}
  // A table whose keys go in by insertHashed with hashes made by `hash`.
  explicit StringTable(HashFunction hash, Sifting sifting = kBothFilters)
      : hashOf_(hash), sifting_(sifting) {}
  // Inserts each of `keys` in order: a key's id is its position among the distinct ones.
  explicit StringTable(const std::vector<std::string_view>& keys);

  // The id of the key equal to `text`, inserting it first (with the next id) when there is none.
  uint32_t insert(std::string_view text);
  // Room for `keys` keys in all, so that their list grows once.
  void reserve(size_t keys) { keys_.reserve(keys); }
  // Makes `keys`, distinct, the keys of this empty table at their positions, in slots made once
  // for them all: neither a second list of them nor the slots' growth is ever held.
  void adopt(TextList keys);

  size_t size() const { return keys_.size(); }
  // Every key, at its id.
  const TextList& keyList() const { return keys_; }
  bool empty() const { return keys_.empty(); }
  std::string_view key(uint32_t id) const {
    return id < keys_.size() ? keys_[id] : std::string_view();
  }

  // The id of the key equal to `text` (same length, same bytes), or kAbsent.
  uint32_t find(std::string_view text) const;
  // The same, for a text followed in memory by at least 16 readable bytes before `readableEnd`
  // (else it is read as find reads it): the hash then takes whole words.
  uint32_t findWithin(std::string_view text, const char* readableEnd) const;

  // The same for keys compared as ASCII letters of either case, in a table made with
  // StringTable(hashFolded): a key is kept as given (its first form), and `lower` given to
  // findFolded must already be in lower case.
  uint32_t insertFolded(std::string_view text);
  uint32_t findFolded(std::string_view lower) const;
  static uint64_t hashFolded(std::string_view text);

  // The same with a hash of the caller's, for a table made with the function that gives it
  // (StringTable(HashFunction)): well mixed (every bit counts), equal for equal texts.
  uint32_t insertHashed(std::string_view text, uint64_t hash);
  uint32_t findHashed(std::string_view text, uint64_t hash) const;

  // The first word of a text: its first eight bytes (fewer when it is shorter) copied into a
  // zeroed word, as memcpy copies them.
  static uint64_t firstWordOf(std::string_view text) {
    uint64_t word = 0;
    if (!text.empty()) std::memcpy(&word, text.data(), text.size() < 8 ? text.size() : 8);
    return word;
  }
  // A view of the first-word filter, cheap to copy into a loop over many texts (whose loads then
  // need not be repeated); valid while nobody inserts into the table.
  struct StartFilter {
    const uint64_t* words;
    size_t mask;  // words - 1, a power of two of them
    // False when no key has `word` as its first word; true for every key's, and for a few others.
    bool mayStartWith(uint64_t word) const {
      const uint64_t k = startHash(word);
      return (words[static_cast<size_t>(k >> 32) & mask] & startBits(k)) == startBits(k);
    }
  };
  // A whole table of DEX strings can be sifted with this before any of them is hashed: it reads
  // one word of a filter small enough to stay in the processor's cache.
  StartFilter startFilter() const {
    static constexpr uint64_t kNone = 0;
    static constexpr uint64_t kAll = ~uint64_t{0};  // a table without the filter
    if (keys_.empty()) return StartFilter{&kNone, 0};
    return starts_.empty() ? StartFilter{&kAll, 0}
                           : StartFilter{starts_.data(), starts_.size() - 1};
  }

  // Hands every array to `visit` in one fixed order (visit(FlatArray&) or visit(TextList&)).
  template <class Visit>
  void visitArrays(Visit& visit) {
    visit(keys_);
    visit(slots_);
    visit(filter_);
    visit(lengths_);
    visit(starts_);
  }
  // Whether the arrays, read from anywhere, have the shapes the lookups rely on.
  bool valid() const;
  bool mayStartWith(uint64_t word) const { return startFilter().mayStartWith(word); }

 private:
  bool mayHold(uint64_t hash) const;
  // Where a first word's bits lie in starts_: the word from bits 32 and up of startHash, the
  // three bits from the top of that hash multiplied again, so that they do not repeat the word's
  // bits however many words there are; the word is folded first, so that every byte counts.
  static uint64_t startHash(uint64_t word) { return (word ^ word >> 32) * 0xD6E8FEB86659FD93ull; }
  static uint64_t startBits(uint64_t k) {
    k *= 0x9E3779B97F4A7C15ull;
    return uint64_t{1} << (k >> 46 & 63) | uint64_t{1} << (k >> 52 & 63) | uint64_t{1} << (k >> 58);
  }
  bool lengthHeld(size_t length) const {
    length = length < kShortLength ? length : kShortLength;
    return (lengths_[length / 64] & (uint64_t{1} << (length % 64))) != 0;
  }
  void place(uint32_t id, uint64_t hash);
  uint32_t add(std::string_view text, uint64_t hash);
  template <class Equal>
  uint32_t findWith(std::string_view text, uint64_t hash, Equal equal) const;
  void grow();
  void allocate(size_t keys);  // the slots and filters, empty, for that many keys

  TextList keys_;
  HashFunction hashOf_ = hashBytes;  // hashBytes, unless made with another
  Sifting sifting_ = kBothFilters;    // for the filters grow makes; a mapped table has its own
  // id + 1, 0 for an empty slot; a power of two of them. In a table of at most 2^24 slots (which
  // holds fewer keys than that) the top eight bits of a slot are a tag of its key's hash, so that
  // a probe passes over most other keys without reading their places.
  FlatArray<uint32_t> slots_;
  static constexpr unsigned kIdBits = 24;
  static constexpr uint32_t kIdMask = (uint32_t{1} << kIdBits) - 1;
  bool tagged() const { return slots_.size() <= (size_t{1} << kIdBits); }
  static uint32_t tagOf(uint64_t hash) {
    return static_cast<uint32_t>((hash * 0xC2B2AE3D27D4EB4Full) >> 56);
  }
  FlatArray<uint64_t> filter_;       // blocks of eight words; one block per key hash (or none)
  // Bit n set when some key is n bytes long (n below kShortLength), or any key is longer.
  static constexpr size_t kShortLength = 256;
  static constexpr size_t kLengthWords = kShortLength / 64 + 1;
  FlatArray<uint64_t> lengths_ = FlatArray<uint64_t>(std::vector<uint64_t>(kLengthWords));
  // Three bits of one word per key, from its first word: a power of two of words, at most 256 KiB
  // unless that gives fewer than four bits per key (the filter should fit in a core's second-level
  // cache beside the DEX image being read; a larger one only lets fewer texts through to the hash).
  // None in a table made without it.
  FlatArray<uint64_t> starts_;
};

// The final mix of that hash (every input bit moves about half of the output bits), for hashes
// built some other way that must be as well mixed.
inline uint64_t mixHash(uint64_t h) {
  h ^= h >> 33;
  h *= 0xFF51AFD7ED558CCDull;
  h ^= h >> 33;
  h *= 0xC4CEB9FE1A85EC53ull;
  h ^= h >> 33;
  return h;
}
// The same value, reading up to 16 bytes past the text when `readableEnd` leaves that many.
uint64_t hashBytesWithin(std::string_view text, const char* readableEnd);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_STRING_TABLE_H_
