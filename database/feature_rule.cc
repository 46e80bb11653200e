/*
 * Converts between a feature type number with its UniAttribute blob and a FeatureRule variant. The
 * lookups rest on one mapping, index = type - 1001, which is asserted at compile time and drives
 * the tables of kind names and empty rules. A decoder picks the empty alternative for the type,
 * reads the entry under "ft" into a local rule and hands it to `out` only once the read has
 * succeeded. decodeFeatureHeader builds on decodeFeatureRule and then copies the rule's strings to
 * the scanner's lists.
 */
#include "database/feature_rule.h"

#include "codec/uni_attribute.h"
#include "database/amf_database.h"

#include <array>
#include <exception>
#include <map>
#include <new>
#include <type_traits>
#include <utility>

namespace kiln {
namespace {

constexpr const char* kFeatureKey = "ft";
constexpr size_t kKindCount = std::variant_size_v<FeatureRule>;
static_assert(kKindCount == kLastFeatureType - kFirstFeatureType + 1);

// Folds over the alternatives: the one at index 5, ZipEntry, must declare kType 1006. A record put
// in the wrong place stops the build.
template <size_t... I>
constexpr bool typesInOrder(std::index_sequence<I...>) {
  return ((std::variant_alternative_t<I, FeatureRule>::kType ==
           kFirstFeatureType + static_cast<int32_t>(I)) &&
          ...);
}
static_assert(typesInOrder(std::make_index_sequence<kKindCount>{}));

template <size_t... I>
constexpr std::array<const char*, kKindCount> kindNames(std::index_sequence<I...>) {
  return {std::variant_alternative_t<I, FeatureRule>::kKindName...};
}
constexpr auto kKindNames = kindNames(std::make_index_sequence<kKindCount>{});

// Turns a runtime index into the compile-time one that in_place_index needs, through a table with
// one maker per alternative. `index` is not checked here; emptyRule does that.
template <class Rule, size_t... I>
Rule emptyRuleAt(size_t index, std::index_sequence<I...>) {
  using Maker = Rule (*)();
  static constexpr Maker kMakers[] = {[] { return Rule(std::in_place_index<I>); }...};
  return kMakers[index]();
}

// Serves both variants, so FeatureRuleView has to list its kinds in the order of FeatureRule, the
// one the assertions above look at.
template <class Rule>
std::optional<Rule> emptyRule(int32_t type) {
  if (!isFeatureType(type)) return std::nullopt;
  return emptyRuleAt<Rule>(static_cast<size_t>(type - kFirstFeatureType),
                           std::make_index_sequence<kKindCount>{});
}

// The strings a rule adds to the scanner's index: those of the list its kind declares it feeds.
void appendListed(FeatureStringLists& lists, const FeatureRule& rule) {
  std::visit(
      [&lists](const auto& record) {
        // The lambda is compiled for each kind, so even a record that feeds no list needs kFeeds
        // and listed().
        std::vector<std::string>* to = listOf(lists, record.kFeeds);
        if (to != nullptr) to->insert(to->end(), record.listed().begin(), record.listed().end());
      },
      rule);
}

}  // namespace

std::vector<std::string>* listOf(FeatureStringLists& lists, FeatureList list) {
  switch (list) {
    case FeatureList::kNone:
      return nullptr;
    case FeatureList::kClassPrefixes:
      return &lists.classPrefixes;
    case FeatureList::kClassSuffixes:
      return &lists.classSuffixes;
    case FeatureList::kConstantStrings:
      return &lists.constantStrings;
  }
  // Reached by a value that no case names.
  return nullptr;
}

std::optional<FeatureRule> emptyFeatureRule(int32_t type) { return emptyRule<FeatureRule>(type); }

std::optional<FeatureRuleView> emptyFeatureRuleView(int32_t type) {
  return emptyRule<FeatureRuleView>(type);
}

// `rule` must hold a value: a valueless variant has index variant_npos, which would come out as
// 1000.
int32_t featureType(const FeatureRule& rule) {
  return kFirstFeatureType + static_cast<int32_t>(rule.index());
}

const char* featureKindName(int32_t type) {
  if (!isFeatureType(type)) return nullptr;
  return kKindNames[static_cast<size_t>(type - kFirstFeatureType)];
}

int32_t featureTypeByName(std::string_view name) {
  for (size_t i = 0; i < kKindCount; ++i) {
    if (name == kKindNames[i]) return kFirstFeatureType + static_cast<int32_t>(i);
  }
  return kNoFeatureType;
}

int decodeFeatureRule(int32_t type, std::span<const uint8_t> blob,
                      std::optional<FeatureRule>& out) {
  std::optional<FeatureRule> empty = emptyFeatureRule(type);
  // The type is judged before the blob is read, so an unknown type gives kDbOk even with a broken
  // blob. Callers tell it by an `out` that was empty and stays so.
  if (!empty) return kDbOk;
  try {
    FeatureRule rule = std::move(*empty);
    UniAttribute packet;
    packet.decode(blob);
    std::visit([&](auto& record) { packet.get(kFeatureKey, record); }, rule);
    out = std::move(rule);
    return kDbOk;
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so this handler has to come first.
    throw;  // no fault of the blob
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

// The packet is read as decode() and get() read it, its value in place.
int decodeFeatureRuleInPlace(int32_t type, std::span<const uint8_t> blob,
                             std::optional<FeatureRuleView>& out) {
  std::optional<FeatureRuleView> empty = emptyFeatureRuleView(type);
  if (!empty) return kDbOk;
  try {
    const std::optional<TlvBytesView> value = UniAttribute::simpleEntry(blob, kFeatureKey);
    if (!value) return kDbFailed;
    // A value written byte by byte is read from its copy, to tell whether it decodes at all.
    FeatureRuleView rule = std::move(*empty);
    TlvInputStream in(value->bytes());
    std::visit([&](auto& record) { in.read(record, 0, kRequired); }, rule);
    // The rule's strings view the copy inside `value`, which ends with this call, so the rule
    // cannot be handed out.
    if (value->copied) return kFeatureNotInPlace;
    out = std::move(rule);
    return kDbOk;
  } catch (const std::bad_alloc&) {
    throw;  // no fault of the blob
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

int decodeFeatureHeader(FeatureStringLists& lists, int32_t type, std::span<const uint8_t> blob,
                        std::optional<FeatureRule>& out) {
  try {
    std::optional<FeatureRule> rule;
    if (decodeFeatureRule(type, blob, rule) != kDbOk) return kDbFailed;
    if (!rule) return kDbOk;
    // Must precede the move below, which takes the strings out of `rule`.
    appendListed(lists, *rule);
    out = std::move(rule);
    return kDbOk;
  } catch (const std::bad_alloc&) {
    throw;  // a rule left out for want of memory would go unmatched without a word
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

// Unlike the decoders, this also turns running out of memory into kDbFailed.
int encodeFeatureRule(const FeatureRule& rule, Bytes& blob) {
  try {
    UniAttribute packet;
    std::visit([&](const auto& record) { packet.put(kFeatureKey, record); }, rule);
    blob = packet.encode();
    return kDbOk;
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

}  // namespace kiln
