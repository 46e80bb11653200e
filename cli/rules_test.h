// `amscan rules test`: the scan of packages against a rule file instead of a database, and the
// report of the records that matched none of them. Call from one thread.
#ifndef AMSCAN_CLI_RULES_TEST_H_
#define AMSCAN_CLI_RULES_TEST_H_

#include "cli/output_format.h"
#include "cli/scan_output.h"
#include "engine/scanner.h"

#include <string>
#include <vector>

namespace kiln {

// Gives `scanner` the records of the rule file at `path` as `db create` would store them (the
// same update path, so the same order, and the same limits applied while the file is read).
// False after saying why on standard error: the file does not read or passes a limit, or (with
// `strict`) holds rules that cannot match as written.
bool useRuleFile(const std::string& path, bool strict, Scanner& scanner);

// Names, on standard output, each record of `scanner` that matched no package of `outcomes`, and
// in how many packages each of its features held, in `format`. The outcomes must come from scans
// that asked for an explanation with everyRule.
void reportUnmatched(const std::vector<Outcome>& outcomes, const Scanner& scanner,
                     const OutputFormatter& format);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULES_TEST_H_
