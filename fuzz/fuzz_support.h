// Helpers shared by the fuzz targets (memory files come from tools/fixtures/test_files.h): checks
// that end the run loudly (an abort the fuzzer records as a finding) when a property of the code
// under test fails. Plain functions; each target calls them from its one fuzzing thread.
#ifndef AMSCAN_FUZZ_FUZZ_SUPPORT_H_
#define AMSCAN_FUZZ_FUZZ_SUPPORT_H_

#include "base/bytes.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// Every target defines this entry point: one input, exactly `size` bytes at `data`.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace kiln::fuzz {

// Largest recorded entry size a target extracts into a heap buffer of its own. Inputs are a few
// hundred kilobytes at most, so anything larger is a size that lies.
inline constexpr uint32_t kMaxExtractBytes = 16u * 1024 * 1024;

// "/proc/self/fd/<fd>", a path that opens the memory file again from its first byte.
std::string descriptorPath(int fd);

// The publisher key of the signature target and its seeds: the secret key of RFC 8032, section
// 7.1, test 1, as a PKCS#8 PEM block. Known to all, so seeds can carry valid signatures.
inline constexpr const char* kFuzzPublisherKeyPem =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
    "-----END PRIVATE KEY-----\n";

// Prints "fuzz check failed: <what>" and aborts.
[[noreturn]] void fail(std::string_view what);

inline void check(bool ok, std::string_view what) {
  if (!ok) fail(what);
}

// True when the n bytes at `p` lie wholly inside `outer`.
bool inside(std::span<const uint8_t> outer, const void* p, size_t n);

// The bytes of a text, as the readers take them.
inline std::span<const uint8_t> bytesOf(std::string_view text) { return asBytes(text); }

}  // namespace kiln::fuzz

#endif  // AMSCAN_FUZZ_FUZZ_SUPPORT_H_
