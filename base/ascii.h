// ASCII text helpers that ignore the locale. Pure functions; any thread.
#ifndef AMSCAN_BASE_ASCII_H_
#define AMSCAN_BASE_ASCII_H_

#include <string_view>

namespace kiln {

// 'A'..'Z' become 'a'..'z'; every other byte is returned as it is.
char asciiLower(char c);

// True when the texts are equal with 'A'..'Z' and 'a'..'z' taken as the same letters and every
// other byte compared exactly. Each text ends at its first zero byte, as strcasecmp in the C
// locale compares them: the rule texts and digests this compares were C strings on the device,
// so "ab\0x" equals "AB" and equals "ab\0y". Bytes above 0x7f are never folded.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True when `text` ends in `suffix` with ASCII letters taken as above; every byte counts, zero
// bytes included (for file names, which hold none).
bool endsWithIgnoringAsciiCase(std::string_view text, std::string_view suffix);

}  // namespace kiln

#endif  // AMSCAN_BASE_ASCII_H_
