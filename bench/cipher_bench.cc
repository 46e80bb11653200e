// Enciphering and deciphering one database block, 1 KiB to 16 MiB, from one buffer into another
// as the string wrappers do. The cipher makes 6 + 52 / n passes over n words, six for every block
// above 52 words, so throughput should stay flat across sizes; a drop at the large end is the
// cache, not the cipher.
#include "crypto/block_cipher.h"

#include "benchmark/benchmark.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {
namespace {

const std::string kPass = "VaultKit-AMF-Passphrase-2026";

const uint8_t* passBytes() { return reinterpret_cast<const uint8_t*>(kPass.data()); }

std::vector<uint8_t> plainBytes(size_t length) {
  std::vector<uint8_t> plain(length);
  for (size_t i = 0; i < length; ++i) plain[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return plain;
}

void BM_EncipherBlock(benchmark::State& state) {
  const std::vector<uint8_t> plain = plainBytes(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> cipher(plain.size() + 8);
  for (auto _ : state) {
    int out = encipherBlock(plain.data(), plain.size(), passBytes(), kPass.size(), cipher.data(),
                            cipher.size());
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_DecipherBlock(benchmark::State& state) {
  const std::vector<uint8_t> plain = plainBytes(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> cipher(plain.size() + 8);
  cipher.resize(static_cast<size_t>(encipherBlock(plain.data(), plain.size(), passBytes(),
                                                  kPass.size(), cipher.data(), cipher.size())));
  std::vector<uint8_t> work(cipher.size());
  for (auto _ : state) {
    int out = decipherBlock(cipher.data(), cipher.size(), passBytes(), kPass.size(), work.data(),
                            work.size());
    if (out != static_cast<int>(plain.size())) {
      state.SkipWithError("decipher gave the wrong length");
      break;
    }
    benchmark::DoNotOptimize(out);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_EncipherBlock)->RangeMultiplier(4)->Range(1 << 10, 16 << 20);
BENCHMARK(BM_DecipherBlock)->RangeMultiplier(4)->Range(1 << 10, 16 << 20);

}  // namespace
}  // namespace kiln
