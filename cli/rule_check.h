// Checks of a rule file for rules that are accepted but cannot match as written: the mistakes
// that cost a rule writer an afternoon, because the scan reports nothing for them. Each warning
// names the record and the feature and says what to write instead. Pure functions; any thread.
#ifndef AMSCAN_CLI_RULE_CHECK_H_
#define AMSCAN_CLI_RULE_CHECK_H_

#include "cli/rule_file.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kiln {

// What is wrong, for programs; `text` says it for people.
inline constexpr int kCheckEmptyText = 1;           // no piece at all: an empty list never holds
inline constexpr int kCheckEmptyPiece = 2;          // "a||b": an empty name, digest or class part
inline constexpr int kCheckDescriptorForm = 3;      // "Lcom/x/Y;" where a dotted name is matched
inline constexpr int kCheckNoClassStartsSo = 4;     // a prefix no dotted class name can start with
inline constexpr int kCheckDigestColons = 5;        // "2E:50:...", keytool's form
inline constexpr int kCheckDigestLength = 6;        // not 32 hexadecimal digits
inline constexpr int kCheckZipEntryParts = 7;       // ZipEntry not "name|size|crc"
inline constexpr int kCheckZipEntryCrc = 8;         // a CRC the entry's CRC text can never equal
inline constexpr int kCheckReversedRange = 9;       // ApkVersion low above high
inline constexpr int kCheckRangeWithoutHigh = 10;   // ApkVersion piece without '-': high is 0
inline constexpr int kCheckNotANumber = 11;         // a size or bound that reads as 0
inline constexpr int kCheckMinCountAboveList = 12;  // MinClassSuffix wants more than it lists
inline constexpr int kCheckSha256Length = 13;       // a SHA-256 not of 64 hexadecimal digits
inline constexpr int kCheckControlByte = 14;        // a constant string that starts with one
inline constexpr int kCheckNoFeatures = 15;         // a record with no feature never matches
inline constexpr int kCheckNoDataVersion = 16;      // the file gives no "dataVersion"

struct RuleWarning {
  size_t record = 0;  // 1-based position in the file; 0 for the file as a whole
  int32_t id = 0;
  size_t feature = 0;  // 1-based position in the record; 0 for the record as a whole
  int code = 0;
  std::string text;
};

// How many warnings of one kind the tool shows; the rest it counts.
inline constexpr size_t kShownWarningsPerKind = 5;

struct RuleWarnings {
  std::vector<RuleWarning> shown;  // the first few of each kind, in file order
  std::map<int, uint64_t> counts;  // every warning, by its code
  uint64_t total() const;
};

// The warnings of the records of a rule file as they are read: the first `shownPerKind` of each
// code with their texts, the others only counted (their texts are never made, so a file of a
// million empty pieces costs a count, not a million lines).
class RuleChecker {
 public:
  explicit RuleChecker(size_t shownPerKind) : shownPerKind_(shownPerKind) {}
  // Checks the record at 1-based `position`; only "add" records have rules to check.
  void check(const VirusInfo& record, size_t position);
  // The file gives no "dataVersion".
  void noDataVersion();
  const RuleWarnings& warnings() const { return warnings_; }

 private:
  size_t shownPerKind_;
  RuleWarnings warnings_;
};

// The warnings of every "add" record of `rules`, in file order, as RuleChecker gives them.
RuleWarnings checkRuleFile(const RuleFile& rules, size_t shownPerKind);

// Every warning of `rules`, in file order.
std::vector<RuleWarning> checkRuleFile(const RuleFile& rules);

// The stable name of warning `code` ("empty-piece"), as docs/rules.md lists them; "" for a code
// that is none of the above.
const char* warningCodeName(int code);

// A few words naming the kind of warning `code`, for the line that counts those not shown
// ("an empty piece"); "" for a code that is none of the above.
const char* warningKindName(int code);

// "record 2 (id 1002), feature 1: ..." for a line of the tool; "rule file: ..." for the file.
std::string describeWarning(const RuleWarning& warning);

}  // namespace kiln

#endif  // AMSCAN_CLI_RULE_CHECK_H_
