// The nearest of a few known names to a word that is none of them, for the "did you mean"
// of a mistyped key or kind. Pure functions; any thread.
#ifndef AMSCAN_CLI_NEAREST_NAME_H_
#define AMSCAN_CLI_NEAREST_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// The candidate nearest to `word` when it is near enough to be a slip of the keys: at most a
// third of the word's length away (at least 1, at most 3), letter case ignored (editDistance of
// base/edit_distance.h); words longer than 64 bytes are compared by their first 64. "" when none
// is.
std::string nearestName(std::string_view word, const std::vector<std::string>& candidates);

}  // namespace kiln

#endif  // AMSCAN_CLI_NEAREST_NAME_H_
