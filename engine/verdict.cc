/*
 * Sorts the matched positions into one list per category group, latest first, so only the
 * preferred list needs a search by priority and the others answer with their front. chooseVerdict
 * does not call categoryRank: a change to the order has to be made in both.
 */
#include "engine/verdict.h"

namespace kiln {

int categoryRank(int32_t category) {
  switch (category) {
    case kPreferredCategory:
      return 0;
    case kSecondCategory:
      return 1;
    case kThirdCategory:
      return 2;
    default:
      return 3;
  }
}

std::optional<size_t> chooseVerdict(const std::vector<MalwareRecord>& records,
                                    const std::vector<size_t>& matching) {
  std::vector<size_t> preferred, second, third, other;
  // Walked backwards because `matching` ascends: the front of each list is then its highest
  // position.
  for (auto it = matching.rbegin(); it != matching.rend(); ++it) {
    if (*it >= records.size()) continue;
    switch (records[*it].category) {
      case kPreferredCategory:
        preferred.push_back(*it);
        break;
      case kSecondCategory:
        second.push_back(*it);
        break;
      case kThirdCategory:
        third.push_back(*it);
        break;
      default:
        other.push_back(*it);
        break;
    }
  }
  if (!preferred.empty()) {
    size_t best = preferred.front();
    for (size_t position : preferred) {
      // Strictly greater, so on equal priorities the position met first, the higher one, stays.
      if (records[position].priority > records[best].priority) best = position;
    }
    return best;
  }
  for (const auto* list : {&second, &third, &other}) {
    if (!list->empty()) return list->front();
  }
  return std::nullopt;
}

void fillVerdict(const MalwareRecord& record, AvScanResult& result) {
  result.category = record.category;
  result.text8 = record.text8;
  result.text6 = record.text6;
  result.number4 = record.number4;
  result.virusId = record.id;
  result.text5 = record.text5;
  result.text10 = record.text10;
}

}  // namespace kiln
