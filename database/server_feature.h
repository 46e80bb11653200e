// The server's text form of a feature rule, and its conversion to and from FeatureRule.
//
// A server feature is a code (the feature type plus 0x4000, 17385..17395) and a text whose pieces
// are separated by '|'. The text is cut at every '|'; an empty text gives no piece and a '|' at
// the end gives no empty last piece. Numbers are read like C's atoi (leading white space, a sign,
// the leading digits; no digits give 0), saturated to the int32 range. By code:
//   17385 PackageName, 17386 CertMd5, 17388 ClassPrefix, 17389 ClassSuffix: the pieces;
//   17387 ApkSize: the number of each piece;
//   17390 ZipEntry: exactly three pieces "name|size|crc", size "*" meaning any (-1); any other
//         number of pieces gives the empty ZipEntry;
//   17391 ConstantString: the pieces, where a piece ending in a backslash is joined to the next
//         with a '|', then "\x" stands for x;
//   17392 ApkVersion: each piece "low-high" (high 0 when there is no '-');
//   17393 MinClassSuffix: "minCount|suffix|...", minCount greater than 0;
//   17394 PackageSha256, 17395 DexSha256: the pieces (digests as 64 hex digits).
// Pure functions: any number of threads may call them.
#ifndef AMSCAN_DATABASE_SERVER_FEATURE_H_
#define AMSCAN_DATABASE_SERVER_FEATURE_H_

#include "codec/tlv_format.h"
#include "database/feature_rule.h"
#include "packets/packets.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// A feature's server code is its type with this bit added.
inline constexpr int32_t kServerCodeBit = 0x4000;

// What separates the pieces of a feature text.
inline constexpr char kFeatureTextSeparator = '|';

// Calls `take(piece)` for each piece of the feature text `text`, in order, each piece a view into
// `text`. The text is cut at every '|': an empty text gives no piece, and a '|' at the end gives
// no empty last piece, while every other '|' does end one ("a|" gives "a"; "|" gives one empty
// piece; "a||b" gives "a", "", "b"; "a||" gives "a", ""). No escape is looked at here: the
// backslash of ConstantString is undone on the pieces.
template <class Take>
void forEachFeatureTextPiece(std::string_view text, Take&& take) {
  size_t start = 0;
  while (start < text.size()) {
    const size_t bar = text.find(kFeatureTextSeparator, start);
    if (bar == std::string_view::npos) {
      take(text.substr(start));
      return;
    }
    take(text.substr(start, bar - start));
    start = bar + 1;
  }
}

// The pieces forEachFeatureTextPiece gives, as copies.
std::vector<std::string> splitFeatureText(std::string_view text);

// The rule of a server feature; nullopt when `code` is not 17385..17395, or a MinClassSuffix text
// gives a minCount of 0 or less.
std::optional<FeatureRule> parseServerFeature(int16_t code, std::string_view text);

// The FeatureHeader blob of a server feature. Returns false, `blob` unchanged, when
// parseServerFeature gives nullopt or the record does not encode.
bool encodeServerFeature(int16_t code, std::string_view text, Bytes& blob);

// The inverse: the server code and text of `rule`, escaping '\' and '|' in constant strings, such
// that parseServerFeature gives back the same rule. Returns kDbOk, or kDbFailed with `out`
// unchanged when no text gives this rule back (for example a name holding '|', a constant string
// ending in a backslash that is not the last one, a negative version bound, lows and highs of
// different lengths, a minCount below 1).
int formatServerFeature(const FeatureRule& rule, VirusFeature& out);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_SERVER_FEATURE_H_
