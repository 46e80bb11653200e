// The reader of index cache files (engine/index_cache.h). The input is a whole cache file; its
// own binding is taken as the expected one, so that the input reaches the section table and the
// arrays. A cache that reads must answer lookups inside its arrays: the candidates of a few
// requests and class names, the rules and reported fields of each candidate, every record.
#include "engine/index_cache.h"
#include "engine/rule_match.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  // The reader wants the 8-byte alignment a mapping has.
  std::vector<uint64_t> words((size + 7) / 8);
  if (size > 0) std::memcpy(words.data(), data, size);
  const auto* bytes = reinterpret_cast<const uint8_t*>(words.data());
  Sha256Digest binding{};
  if (size >= 56) std::memcpy(binding.data(), bytes + 24, binding.size());
  CacheMiss miss = CacheMiss::kNone;
  const std::unique_ptr<MappedIndex> mapped = readIndexImage({bytes, size}, binding, miss);
  fuzz::check((mapped != nullptr) == (miss == CacheMiss::kNone), "miss set when refused");
  if (!mapped) return 0;
  const RecordTable& records = mapped->records;
  for (size_t c = 0; c < records.size() && c < 64; ++c) (void)records.record(c);
  for (const char* name : {"com.bad.app", "com.worse.app", "", "a"}) {
    ApkKey request;
    request.packageName = name;
    request.certMd5 = "0123456789abcdef0123456789ABCDEF";
    request.versionCode = 15;
    request.apkSize = 4096;
    ApkFeatures features;
    mapped->index.addClassHits({"com.evil.Payload", "com.bad.a", "x.b"}, features);
    (void)mapped->index.needsDex(request, features);
    for (const uint32_t c : mapped->index.candidates(request, features)) {
      if (c >= records.size()) continue;
      RecordRules rules;
      rulesOf(records, c, rules);
      (void)matchRecord(rules, request, features);
      (void)records.recordFields(c);
    }
  }
  return 0;
}
