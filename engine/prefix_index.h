// PrefixIndex: which strings of a fixed set begin a given string. The scan finds the class
// prefixes a package holds with it (and, over reversed strings, the class suffixes), at a cost
// that depends on the package's class names, not on how many prefixes the database lists.
//
// Built once from its keys, then read-only: any number of threads may query one index at once,
// each with its own PrefixHits. Bytes compare as unsigned; a key begins a string when it is a
// byte prefix of it (the empty key begins every string). The views given to the constructor must
// outlive the index.
#ifndef AMSCAN_ENGINE_PREFIX_INDEX_H_
#define AMSCAN_ENGINE_PREFIX_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kiln {

// What one query pass found: the ids of the keys that begin some string, each once, in the order
// found; and a mark per key.
struct PrefixHits {
  std::vector<uint32_t> ids;
  std::vector<uint8_t> marked;
};

class PrefixIndex {
 public:
  static constexpr uint32_t kNoKey = UINT32_MAX;

  PrefixIndex() = default;
  // `keys` ascending in byte order and unique; a key's id is its position.
  explicit PrefixIndex(std::vector<std::string_view> keys);

  size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  // Adds to `hits` every key that begins one of `names`, which must be ascending in byte order
  // (repeats allowed). `hits` starts empty (or holds an earlier pass over the same index).
  void findAll(const std::vector<std::string_view>& names, PrefixHits& hits) const;

 private:
  // Position of the first key greater than `name`, searched forward from `from`.
  size_t upperBoundFrom(size_t from, std::string_view name) const;

  std::vector<std::string_view> keys_;
  // The id of the longest shorter key that begins each key, kNoKey when none does. The keys that
  // begin a key are thus its chain of parents.
  std::vector<uint32_t> parent_;
};

}  // namespace kiln

#endif  // AMSCAN_ENGINE_PREFIX_INDEX_H_
