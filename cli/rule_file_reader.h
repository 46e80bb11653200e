// Reading a rule file (rule_file.h) from its bytes, with the bounds of a server update
// (update_limits.h) applied while it is read: the records, the features of a record, each feature
// text and the bytes of text are counted as they arrive, and the reading stops at the first bound
// passed, before any text is split, converted or kept. A hostile file so costs memory in the
// order of the limits, not of its own size: a feature text of 20 million '|' is given up at its
// 100001st '|'. A string that is not a text (a key, a kind, an action) holds at most
// kMaxPlainStringBytes.
//
// A key given twice in one object is an error that names the key, its line and its column: JSON
// readers commonly keep the last one, which would drop the first without a word.
//
// Pure functions over the caller's stream; any thread, one stream each.
#ifndef AMSCAN_CLI_RULE_FILE_READER_H_
#define AMSCAN_CLI_RULE_FILE_READER_H_

#include "cli/rule_file.h"
#include "database/update_limits.h"

#include <cstddef>
#include <istream>
#include <ostream>
#include <string>

namespace kiln {

// The longest string that is neither a record's text nor a feature text.
inline constexpr size_t kMaxPlainStringBytes = 4096;

// Reads the rule file in `in` into `rules`. True, or false with one line in `error`: the JSON is
// not valid ("not valid JSON at line 3, column 7"), a key is given twice ("duplicate key \"id\"
// at line 2, column 20"), a bound of `limits` or kMaxPlainStringBytes is passed ("record 1,
// feature 1: a feature text above the limit of 100000 pieces ..."), or parseRuleFile refuses it.
bool readRuleText(std::istream& in, const UpdateLimits& limits, RuleFile& rules,
                  std::string& error);

// Reads the rule file at `path` as readRuleText does. True, or false after one line on `err`
// ("amscan: PATH: ...", or that it cannot be opened).
bool readRuleFile(const std::string& path, const UpdateLimits& limits, RuleFile& rules,
                  std::ostream& err);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULE_FILE_READER_H_
