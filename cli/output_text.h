// The strings of the tool's output. They come from file names, package manifests and database
// records (texts that arrived in an update), so they may hold any bytes.
//
// In JSON, a string that is valid UTF-8 is written as a JSON string; any other is written in its
// place as the object {"hex": "<its bytes in lower-case hex>"}: nothing is lost, a reader cannot
// take it for text, and the JSON stays valid UTF-8. textFromJson reads both forms back.
//
// In text output, printable() escapes what would break a line or drive a terminal: control
// characters (C0, DEL and C1) and bytes that are not UTF-8 become \xNN, each byte, and a
// backslash becomes \\, so one file name stays on one line and reads back unambiguously.
//
// Pure functions; any thread.
#ifndef AMSCAN_CLI_OUTPUT_TEXT_H_
#define AMSCAN_CLI_OUTPUT_TEXT_H_

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace kiln {

// True when `text` is well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF).
bool isUtf8(std::string_view text);

// `text` as a JSON string, or as {"hex": "..."} when it is not UTF-8.
nlohmann::ordered_json jsonText(std::string_view text);

// The bytes of a value written by jsonText: a string as it stands, or an object holding only
// "hex" with an even number of hex digits (either case). false, `out` unchanged, for anything else.
bool textFromJson(const nlohmann::json& value, std::string& out);

// `text` for one line of text output, escaped as above.
std::string printable(std::string_view text);

// At most the first `most` bytes of `text` (not cutting a UTF-8 sequence short), then "..." and
// its whole length when there is more ("abc... (4194304 bytes)"), for a message quoting a text
// that may be long.
std::string excerpt(std::string_view text, size_t most = 80);

// `text` with every byte outside printable ASCII as \xNN, for the magic and the texts of a record
// as `db info` and `db dump` show them.
std::string printableAscii(std::string_view text);

// `value` as one line of JSON. Strings that are not UTF-8 and did not go through jsonText come
// out with U+FFFD in place of their bad bytes instead of failing the dump.
std::string jsonLine(const nlohmann::ordered_json& value, int indent = -1);

// Standard output is checked, never assumed written. reportOutputFailure(error) is what a
// command returns once a write failed with errno `error`: kExitError, after one line on standard
// error, unless the reader closed the pipe (EPIPE, as in `amscan scan | head`), which ends the
// tool quietly. finishStandardOutput() flushes std::cout and returns kExitClean when every write
// went out, else reportOutputFailure(errno). Both need SIGPIPE ignored (main does so).
int reportOutputFailure(int error);
int finishStandardOutput();

}  // namespace kiln

#endif  // AMSCAN_CLI_OUTPUT_TEXT_H_
