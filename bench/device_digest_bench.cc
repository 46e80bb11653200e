// SHA-256 as the host build takes it (OpenSSL, with the processor's SHA instructions where it
// has them) against the device build's (libsodium, portable C), over a DEX-sized and a
// package-sized buffer. Their ratio is what the device library pays for carrying no libcrypto on
// the package and DEX digests of PackageSha256 and DexSha256 rules.
#include "crypto/digest.h"

#include "benchmark/benchmark.h"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <vector>

namespace kiln {
namespace {

std::vector<uint8_t> bytesOf(int64_t size) {
  std::vector<uint8_t> bytes(static_cast<size_t>(size));
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  return bytes;
}

void BM_Sha256Host(benchmark::State& state) {
  const std::vector<uint8_t> data = bytesOf(state.range(0));
  std::array<uint8_t, kSha256Size> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(computeDigest(DigestAlgorithm::kSha256, data, out));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_Sha256Device(benchmark::State& state) {
  const std::vector<uint8_t> data = bytesOf(state.range(0));
  std::array<uint8_t, crypto_hash_sha256_BYTES> out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_hash_sha256(out.data(), data.data(), data.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_Sha256Host)->Arg(64 << 10)->Arg(16 << 20);
BENCHMARK(BM_Sha256Device)->Arg(64 << 10)->Arg(16 << 20);

}  // namespace
}  // namespace kiln
