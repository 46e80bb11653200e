// amscan_damaged_packages OUTDIR [COUNT] [SIGNER.pem]: writes COUNT (default 1000) damaged
// packages into OUTDIR/damaged and one legitimate package with a 16 MiB classes.dex into
// OUTDIR/reference. The packages are the same on every run for the same signer; SIGNER.pem holds
// a private key and its certificate (samples/demo-signer.pem). Without it a fresh RSA key signs,
// and only the signature blocks differ between runs.
#include "tools/damage/damaged_packages.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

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

struct BioFree {
  void operator()(BIO* p) const { BIO_free_all(p); }
};
struct KeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
  void operator()(X509* p) const { X509_free(p); }
};
struct Pkcs8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

template <typename T, typename Encode>
Bytes toDer(const T* object, Encode encode) {
  const int length = encode(object, nullptr);
  if (length <= 0) return {};
  Bytes out(static_cast<size_t>(length));
  unsigned char* cursor = out.data();
  encode(object, &cursor);
  return out;
}

// Empty fields when the file holds no key and certificate.
TestCertificate readSigner(const std::string& path) {
  TestCertificate signer;
  std::unique_ptr<BIO, BioFree> keyIn(BIO_new_file(path.c_str(), "r"));
  std::unique_ptr<BIO, BioFree> certIn(BIO_new_file(path.c_str(), "r"));
  if (!keyIn || !certIn) return signer;
  std::unique_ptr<EVP_PKEY, KeyFree> key(
      PEM_read_bio_PrivateKey(keyIn.get(), nullptr, nullptr, nullptr));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(certIn.get(), nullptr, nullptr, nullptr));
  if (!key || !cert) return signer;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, Pkcs8Free> info(EVP_PKEY2PKCS8(key.get()));
  if (!info) return signer;
  signer.der = toDer(cert.get(), i2d_X509);
  signer.privateKeyDer = toDer(info.get(), i2d_PKCS8_PRIV_KEY_INFO);
  return signer;
}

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
                                     ? readSigner(argv[3])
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
