// Checking the signature of a database file, 1 KiB to 16 MiB: one SHA-256 pass over the bytes and
// one Ed25519 verification. Set beside BM_DecipherBlock of the same sizes, it is what a load under
// trusted keys costs on top of the decipher every load makes.
#include "crypto/ed25519_signer.h"
#include "crypto/signature_record.h"

#include "benchmark/benchmark.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace kiln {
namespace {

void BM_CheckSignature(benchmark::State& state) {
  std::vector<uint8_t> file(static_cast<size_t>(state.range(0)));
  for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 131 + (i >> 9));
  std::optional<Ed25519Signer> signer = Ed25519Signer::generate();
  std::optional<SignatureRecord> record =
      signer ? signContent(*signer, SignedKind::kDatabaseFile, 1, file) : std::nullopt;
  if (!record) {
    state.SkipWithError("no key");
    return;
  }
  const std::vector<uint8_t> bytes = record->encode();
  const std::vector<Ed25519PublicKey> keys = {signer->publicKey()};
  for (auto _ : state) {
    SignatureCheck check = checkSignature(bytes, SignedKind::kDatabaseFile, 1, file, keys);
    if (check.code != kSignatureValid) {
      state.SkipWithError("the signature does not check");
      break;
    }
    benchmark::DoNotOptimize(check);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_CheckSignature)->RangeMultiplier(4)->Range(1 << 10, 16 << 20);

}  // namespace
}  // namespace kiln
