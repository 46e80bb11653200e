// How far apart two words are, to name the nearest known word when a user mistypes one (an
// option of the tool, a key of a rule file). Pure functions; any thread.
#ifndef AMSCAN_BASE_EDIT_DISTANCE_H_
#define AMSCAN_BASE_EDIT_DISTANCE_H_

#include <cstddef>
#include <span>
#include <string_view>

namespace kiln {

enum class LetterCase { kExact, kIgnored };

// The number of single-byte insertions, deletions, substitutions and swaps of two neighbouring
// bytes that turn `a` into `b` (the optimal string alignment distance: "sacn" is one swap from
// "scan"). Bytes are compared exactly, or with ASCII letter case ignored ("CertMD5" is no step
// from "CertMd5"). Time |a| * |b|, memory 3 * |b| words.
size_t editDistance(std::string_view a, std::string_view b,
                    LetterCase letterCase = LetterCase::kExact);

// The candidate nearest to `word` when it is near enough to be what was meant: at most a third
// of the longer word's bytes apart (at least one), and not `word` itself. Of several at the
// same distance the first is taken. Empty when none is; otherwise a view into `candidates`.
std::string_view nearestWord(std::string_view word, std::span<const std::string_view> candidates);

}  // namespace kiln

#endif  // AMSCAN_BASE_EDIT_DISTANCE_H_
