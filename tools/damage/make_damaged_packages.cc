// amscan_damaged_packages OUTDIR [COUNT] [SIGNER.pem]: writes COUNT (default 1000) damaged
// packages into OUTDIR/damaged and one legitimate package with a 16 MiB classes.dex into
// OUTDIR/reference. The packages are the same on every run for the same signer; SIGNER.pem holds
// a private key and its certificate (samples/demo-signer.pem). Without it a fresh RSA key signs,
// and only the signature blocks differ between runs.
#include "tools/damage/damaged_packages.h"
#include "tools/fixtures/pkcs7_builder.h"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace {

using kiln::fixtures::Bytes;
using kiln::fixtures::TestCertificate;

constexpr size_t kDefaultCount = 1000;
constexpr size_t kReferenceDexBytes = 16u * 1024 * 1024;

bool parseCount(std::string_view text, size_t& count) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  return error == std::errc() && end == text.data() + text.size();
}

int fail(const std::string& message) {
  std::cerr << "amscan_damaged_packages: " << message << "\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::cerr << "usage: amscan_damaged_packages OUTDIR [COUNT] [SIGNER.pem]\n";
    return 2;
  }
  size_t count = kDefaultCount;
  if (argc >= 3 && !parseCount(argv[2], count)) return fail(std::string("bad COUNT ") + argv[2]);
  const TestCertificate signer = argc == 4
                                     ? kiln::fixtures::loadPemSigner(argv[3])
                                     : kiln::fixtures::makeSelfSigned(kiln::fixtures::KeyKind::kRsa,
                                                                      "amscan damaged packages");
  if (signer.der.empty()) return fail("no signing key and certificate");
  const std::string damaged = std::string(argv[1]) + "/damaged";
  const std::string reference = std::string(argv[1]) + "/reference";
  std::error_code error;
  std::filesystem::create_directories(damaged, error);
  std::filesystem::create_directories(reference, error);
  if (error) return fail("cannot create " + std::string(argv[1]) + ": " + error.message());
  if (!kiln::damage::writeDamagedPackages(damaged, count, signer)) {
    return fail("cannot write the packages in " + damaged);
  }
  const Bytes large = kiln::damage::referencePackage(kReferenceDexBytes, signer);
  if (!kiln::fixtures::writeBytes(reference + "/reference.apk", large)) {
    return fail("cannot write " + reference + "/reference.apk");
  }
  return 0;
}
