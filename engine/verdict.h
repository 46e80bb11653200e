// The choice of the one record a scan reports among the records that matched.
//
// Category 3 wins, the greatest `priority` among them (equal priorities: the later record); then
// the latest record of category 2, then of category 7, then of any other category. Pure
// functions: any number of threads may call them.
#ifndef AMSCAN_ENGINE_VERDICT_H_
#define AMSCAN_ENGINE_VERDICT_H_

#include "database/amf_database.h"
#include "packets/packets.h"

#include <cstddef>
#include <optional>
#include <vector>

namespace kiln {

inline constexpr int32_t kPreferredCategory = 3;
inline constexpr int32_t kSecondCategory = 2;
inline constexpr int32_t kThirdCategory = 7;

// The rank of `category` in the choice: 0 for category 3, 1 for 2, 2 for 7, 3 for every other.
int categoryRank(int32_t category);

// The position in `records` of the record to report. `matching` holds positions into `records`
// in ascending order; nullopt when it is empty. A position outside `records` is ignored.
std::optional<size_t> chooseVerdict(const std::vector<MalwareRecord>& records,
                                    const std::vector<size_t>& matching);

// Copies the reported fields of `record` into `result` (category, text8, text6, number4, id as
// virusId, text5, text10); the embedded request is left alone.
void fillVerdict(const MalwareRecord& record, AvScanResult& result);

}  // namespace kiln

#endif  // AMSCAN_ENGINE_VERDICT_H_
