// AffixTable: which keys of a fixed set begin (or, for a table of suffixes, end) a given name.
// The scan finds the class prefixes and suffixes of a package with it, hashing each class name's
// starts (or ends) only at the lengths some key has, and stopping at the first length where the
// name's start begins no key: a name that shares nothing with the keys costs one probe, however
// many keys there are.
//
// Built once from its keys, then read-only: any number of threads may query one table at once.
// Bytes compare as unsigned; a key begins a name when it is a byte prefix of it, and an empty key
// begins nothing (the caller deals with it). The views given to the constructor must outlive the
// table.
#ifndef AMSCAN_ENGINE_AFFIX_TABLE_H_
#define AMSCAN_ENGINE_AFFIX_TABLE_H_

#include "engine/string_table.h"

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

namespace kiln {

class AffixTable {
 public:
  AffixTable() = default;
  // The texts of `list`, which must be distinct, each known by its position there; the table
  // holds them (texts()), so that the caller need not. An empty text is found for no name. With
  // `atEnd`, a key is found when it ends a name; without, a text holding a zero byte is found for
  // no name either (a class name ends at its first zero, so the caller finds such a prefix by the
  // name before it).
  AffixTable(TextList list, bool atEnd);

  bool empty() const { return keys_.empty(); }
  // The texts given, in their order.
  const TextList& texts() const { return keys_.keyList(); }

  // Hands every array and number to `visit` in one fixed order, as StringTable::visitArrays.
  template <class Visit>
  void visitArrays(Visit& visit) {
    keys_.visitArrays(visit);
    visit(lengths_);
    visit(near_);
    visit(filter_);
    visit(numbers_);
  }
  // Whether the arrays, read from anywhere, have the shapes find relies on.
  bool valid() const;

  // Appends the position of each text that begins (atEnd: ends) `name` to `found`, shortest
  // first.
  void find(std::string_view name, std::vector<uint32_t>& found) const;

 private:
  // For the start (end) of a name at one length, hashed to `hash`, the filters tell whether a key
  // may equal it (`key`) and whether some longer key may start (end) with it (false positives
  // allowed): near_ for the first nearLengths_ lengths, filter_ for the others.
  void mark(uint64_t hash, bool key);
  // Whether `text` is found for some name.
  bool isKey(std::string_view text) const {
    return !text.empty() && (atEnd() || text.find('\0') == std::string_view::npos);
  }
  unsigned nearProbe(uint64_t hash) const;
  size_t nearLengths() const;
  // Calls visit(j, hash, key) once for each distinct start of a key at the j-th length, with its
  // rolled hash and whether it is a key itself.
  template <class Visit>
  void forEachStart(Visit&& visit) const;

  bool atEnd() const { return numbers_[kAtEnd] != 0; }
  size_t nearLengthCount() const { return static_cast<size_t>(numbers_[kNearLengths]); }

  // By the rolled hash of their bytes; ids are positions. Without a filter of its own: it is
  // looked up only when the filters below let a start through.
  StringTable keys_;
  FlatArray<uint32_t> lengths_;  // of the texts found for some name: ascending, distinct
  // Most names stop at the first lengths, so their entries are held apart in a filter small
  // enough to stay in the processor's cache: a power of two of words, one word per hash, in it
  // three bits for "a key" or three for "begins a longer key".
  FlatArray<uint64_t> near_;
  // The other lengths: blocks of eight words, one per hash: three bits for "a key", three for
  // "begins a longer key".
  FlatArray<uint64_t> filter_;
  // Whether keys are found at the end of names; how many lengths the near filter serves.
  static constexpr size_t kAtEnd = 0;
  static constexpr size_t kNearLengths = 1;
  FlatArray<uint64_t> numbers_ = FlatArray<uint64_t>(std::vector<uint64_t>(2));
};

}  // namespace kiln

#endif  // AMSCAN_ENGINE_AFFIX_TABLE_H_
