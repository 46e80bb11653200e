#include "database/feature_rule.h"

#include "codec/uni_attribute.h"
#include "database/amf_database.h"

#include <array>
#include <exception>
#include <type_traits>
#include <utility>

namespace kiln {
namespace {

constexpr const char* kFeatureKey = "ft";
constexpr size_t kKindCount = std::variant_size_v<FeatureRule>;
static_assert(kKindCount == kLastFeatureType - kFirstFeatureType + 1);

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

template <size_t... I>
FeatureRule emptyRuleAt(size_t index, std::index_sequence<I...>) {
  using Maker = FeatureRule (*)();
  static constexpr Maker kMakers[] = {[] { return FeatureRule(std::in_place_index<I>); }...};
  return kMakers[index]();
}

FeatureRule emptyRule(int32_t type) {
  return emptyRuleAt(static_cast<size_t>(type - kFirstFeatureType),
                     std::make_index_sequence<kKindCount>{});
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

void appendStrings(FeatureStringLists& lists, const FeatureRule& rule) {
  if (auto* r = std::get_if<ClassPrefix>(&rule)) append(lists.classPrefixes, r->prefixes);
  if (auto* r = std::get_if<ClassSuffix>(&rule)) append(lists.classSuffixes, r->suffixes);
  if (auto* r = std::get_if<MinClassSuffix>(&rule)) append(lists.classSuffixes, r->suffixes);
  if (auto* r = std::get_if<ConstantString>(&rule)) append(lists.constantStrings, r->strings);
}

}  // namespace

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

int decodeFeatureHeader(FeatureStringLists& lists, int32_t type, const Bytes& blob,
                        std::optional<FeatureRule>& out) {
  if (!isFeatureType(type)) return kDbOk;
  try {
    FeatureRule rule = emptyRule(type);
    UniAttribute packet;
    packet.decode(blob);
    std::visit([&](auto& record) { packet.get(kFeatureKey, record); }, rule);
    appendStrings(lists, rule);
    out = std::move(rule);
    return kDbOk;
  } catch (const std::exception&) {
    return kDbFailed;
  }
}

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
