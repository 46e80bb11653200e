// Decoding a packet that holds one list of many records, the shape of the database body. The
// record count grows by 4 from 1 000 to 256 000; decoding must stay linear in it. Compare within
// one run: time_per_record should stay flat across the sizes, and the fitted complexity
// (BM_DecodeRecordList_BigO) should read N with a small RMS.
#include "codec/tlv_format.h"
#include "codec/uni_attribute.h"

#include "benchmark/benchmark.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {
namespace {

struct BenchFeature {
  static constexpr const char* kTypeName = "AMF.BenchFeature";
  int16_t type = 0;
  Bytes blob;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.type, kRequired);
    f(1, self.blob, kRequired);
  }
};

struct BenchRecord {
  static constexpr const char* kTypeName = "AMF.BenchRecord";
  int32_t id = 0;
  std::string name;
  int32_t category = 0;
  std::vector<std::string> labels;
  std::vector<BenchFeature> features;
  template <class Self, class Fields>
  static void fields(Self& self, Fields& f) {
    f(0, self.id, kRequired);
    f(1, self.name, kRequired);
    f(2, self.category, kOptional);
    f(3, self.labels, kOptional);
    f(20, self.features, kOptional);
  }
};

Bytes encodedPacket(int64_t count) {
  std::vector<BenchRecord> records(static_cast<size_t>(count));
  for (size_t i = 0; i < records.size(); ++i) {
    BenchRecord& r = records[i];
    r.id = static_cast<int32_t>(i);
    r.name = "Trojan.AndroidOS.Sample." + std::to_string(i);
    r.category = static_cast<int32_t>(i % 7);
    r.labels = {"sms", "payload"};
    r.features = {{1001, Bytes(16, static_cast<uint8_t>(i))},
                  {1005, Bytes(40, static_cast<uint8_t>(i >> 8))}};
  }
  UniAttribute packet;
  packet.put("amf", records);
  return packet.encode();
}

void BM_DecodeRecordList(benchmark::State& state) {
  const Bytes bytes = encodedPacket(state.range(0));
  for (auto _ : state) {
    UniAttribute packet;
    packet.decode(bytes);
    std::vector<BenchRecord> records;
    packet.get("amf", records);
    if (records.size() != static_cast<size_t>(state.range(0))) {
      state.SkipWithError("decoded the wrong number of records");
      break;
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["time_per_record"] = benchmark::Counter(
      static_cast<double>(state.range(0)),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_DecodeRecordList)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(16000)
    ->Arg(64000)
    ->Arg(256000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace
}  // namespace kiln
