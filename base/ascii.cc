/*
 * Both comparisons fold bytes in pairs through asciiLower, so no lowered copy is built.
 */
#include "base/ascii.h"

#include <algorithm>
#include <cstddef>

namespace kiln {
namespace {

// With no zero byte, find gives npos and substr keeps the whole text.
std::string_view untilZero(std::string_view text) { return text.substr(0, text.find('\0')); }

}  // namespace

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  a = untilZero(a);
  b = untilZero(b);
  // Given both ends, std::equal also rejects unequal lengths: "abc" never matches "ab".
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix) {
  // The size test must come first: a longer suffix would put the start before the text.
  return text.size() >= suffix.size() &&
         std::equal(suffix.begin(), suffix.end(),
                    text.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char x, char y) { return asciiLower(x) == asciiLower(y); });
}

}  // namespace kiln
