// UpdateLimits: the bounds one server update must keep to before it is applied. An update comes
// from the network; without bounds a feature text of 20 million '|' became 20 million strings
// (over a gigabyte while merging) and a database every later load had to decode. The defaults
// lie far above any real update; an update past any bound is refused whole.
//
// Plain values and a pure function: any thread.
#ifndef AMSCAN_DATABASE_UPDATE_LIMITS_H_
#define AMSCAN_DATABASE_UPDATE_LIMITS_H_

#include "packets/packets.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

struct UpdateLimits {
  uint32_t maxPiecesPerText = 100000;           // '|'-separated pieces of one feature text
  uint32_t maxTextBytes = 4u * 1024 * 1024;     // bytes of one feature text
  uint32_t maxFeaturesPerRecord = 10000;        // features of one VirusInfo
  uint32_t maxRecords = 1000000;                // VirusInfo elements of one update
  uint64_t maxTotalBytes = 256u * 1024 * 1024;  // bytes of every text of the update together
};

// The bounds of a rule file on the local disk, which its own author applies (`amscan db create`
// and `db update`): no bound on the records or on the text they hold together, since a database
// of ten million records is a real one and the file is read as a stream; one text and one
// record keep the bounds of an update, which no real rule comes near.
UpdateLimits localRuleFileLimits();

// How many pieces splitFeatureText (server_feature.h) cuts `text` into, counted without making
// any: none for an empty text, no empty last piece after a final '|'.
uint64_t featurePieceCount(std::string_view text);

// Why the one feature text `text` passes the bounds on a text ("a feature text of 20000001
// pieces, above the limit of 100000"; the pieces first, then the bytes); empty when it keeps to
// them. Counts the pieces without making any.
std::string featureTextLimitPassed(std::string_view text, const UpdateLimits& limits);

// The first bound `virusList` passes, as a short text naming the element and the limit
// ("record 7: a feature text of 20000001 pieces, above the limit of 100000"); empty when the
// update keeps to every bound. Every element counts, whatever its action.
std::string updateLimitPassed(const std::vector<VirusInfo>& virusList, const UpdateLimits& limits);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_UPDATE_LIMITS_H_
