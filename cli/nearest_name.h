// The nearest of a few known names to a word that is none of them, for the "did you mean"
// of a mistyped key or kind. Pure functions; any thread.
#ifndef AMSCAN_CLI_NEAREST_NAME_H_
#define AMSCAN_CLI_NEAREST_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// The edit distance of `a` and `b`: insertions, deletions and substitutions of one byte and swaps
// of two neighbours, one step each (the optimal string alignment distance), letter case ignored:
// "CertMD5" is no step from "CertMd5". Words longer than 64 bytes are compared by their first 64.
size_t editDistance(std::string_view a, std::string_view b);

// The candidate nearest to `word` when it is near enough to be a slip of the keys: at most a
// third of the word's length away (at least 1, at most 3). "" when none is.
std::string nearestName(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace kiln

#endif  // AMSCAN_CLI_NEAREST_NAME_H_
