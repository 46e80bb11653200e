#include "engine/prefix_index.h"

#include <algorithm>
#include <utility>

namespace kiln {
namespace {

size_t commonPrefixLength(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  size_t k = 0;
  while (k < n && a[k] == b[k]) ++k;
  return k;
}

}  // namespace

PrefixIndex::PrefixIndex(std::vector<std::string_view> keys)
    : keys_(std::move(keys)), parent_(keys_.size(), kNoKey) {
  // In byte order every key that begins key i comes before it, and every key between the two
  // begins with it too; so the keys that begin the previous key, kept on a stack, hold the
  // parents of the next once those that do not begin it are dropped.
  std::vector<uint32_t> open;
  for (size_t i = 0; i < keys_.size(); ++i) {
    while (!open.empty() && !keys_[i].starts_with(keys_[open.back()])) open.pop_back();
    if (!open.empty()) parent_[i] = open.back();
    open.push_back(static_cast<uint32_t>(i));
  }
}

// Galloping search: the names are sorted, so each one's position lies at or after the previous
// one's, usually close by; the cost grows with the logarithm of the distance, not of the size.
size_t PrefixIndex::upperBoundFrom(size_t from, std::string_view name) const {
  size_t low = from;
  size_t step = 1;
  while (low + step <= keys_.size() && keys_[low + step - 1] <= name) {
    low += step;
    step *= 2;
  }
  const size_t high = std::min(keys_.size(), low + step);
  return static_cast<size_t>(std::upper_bound(keys_.begin() + static_cast<std::ptrdiff_t>(low),
                                              keys_.begin() + static_cast<std::ptrdiff_t>(high),
                                              name) -
                             keys_.begin());
}

void PrefixIndex::findAll(const std::vector<std::string_view>& names, PrefixHits& hits) const {
  if (keys_.empty()) return;
  hits.marked.resize(keys_.size());
  size_t position = 0;
  for (const std::string_view name : names) {
    position = upperBoundFrom(position, name);
    if (position == 0) continue;
    // Every key that begins `name` is at most `name`, hence at most the greatest key not above
    // it, and begins that key as well: it is on that key's chain, among the links no longer than
    // what the key and the name share.
    uint32_t key = static_cast<uint32_t>(position - 1);
    const size_t shared = commonPrefixLength(keys_[key], name);
    while (key != kNoKey && keys_[key].size() > shared) key = parent_[key];
    for (; key != kNoKey && hits.marked[key] == 0; key = parent_[key]) {
      hits.marked[key] = 1;
      hits.ids.push_back(key);
    }
  }
}

}  // namespace kiln
