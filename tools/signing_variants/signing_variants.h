// The corpus of signing variants the scanner's signer identity is compared on with Debian's
// apksigner: packages signed by `apksigner sign` (schemes v1, v2, v3 and their combinations, RSA,
// EC and DSA keys, two signers, rotations through `apksigner rotate`), then many more derived
// from them by the project's own tools without starting a JVM: a byte flipped inside a signature,
// inside signed data or inside a lineage link; v1 files moved one folder down or given an empty
// stem; BER certificates, redundant zero bytes, SignerInfos under another key's algorithm;
// decoy certificates. Packages apksigner 0.9 cannot verify (v3 signers for SDK ranges, v3.1) are
// built with the project's block writer and described for the platform rules of the test.
//
// For tests: makeCorpus runs openssl and apksigner through the shell (at most `jobs` at once)
// and writes everything under the directory it is given. One call per directory.
#ifndef AMSCAN_TOOLS_SIGNING_VARIANTS_SIGNING_VARIANTS_H_
#define AMSCAN_TOOLS_SIGNING_VARIANTS_SIGNING_VARIANTS_H_

#include "tools/fixtures/pkcs7_builder.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kiln::fixtures {

// One key of the corpus, made once per run by `openssl genpkey`.
struct CorpusKey {
  std::string name;  // "rsa", "rsa2", "ec", "ec2", "dsa"
  std::string pk8;   // the private key, PKCS#8 DER (apksigner's --key)
  std::string pem;   // the self-signed certificate, PEM (apksigner's --cert)
  TestCertificate certificate;
  std::string md5;  // of the certificate, upper-case hex
};

// Which signer a variant's damage hits: its scheme ("v1", "v2", "v3", "v3.1"), whether it is a
// past signer of a lineage, and its certificate.
struct BrokenSigner {
  std::string scheme;
  bool pastSigner = false;
  std::string md5;
};

// One signer the platform rules of the test choose among (packages apksigner cannot verify).
struct PlannedSigner {
  std::string scheme;  // "v2", "v3", "v3.1"
  std::string md5;
  uint32_t minSdk = 0, maxSdk = 0;  // v3, v3.1
  bool brokenSignature = false;
};

struct SigningVariant {
  std::string name;
  std::string path;
  uint32_t sdk = 0;  // verified at this SDK: apksigner --min-sdk-version and --max-sdk-version,
                     // and the scanner's target
  // True: apksigner verify decides. False: built by the project's block writer, whose digests
  // apksigner checks and refuses; the platform rules over `blockSigners` decide.
  bool byApksigner = true;
  std::vector<BrokenSigner> broken;         // signers whose signature was damaged
  std::vector<std::string> pastSigners;     // as signed by a rotated key: its lineage's
  std::vector<PlannedSigner> blockSigners;  // byApksigner false: the block's signers, in order
  // byApksigner false: a pair of v3.1 whose length runs past the block (the walk ends there).
  bool v31PairOverruns = false;
  // A certificate as stored that differs from its key's DER (BER): its md5; else empty.
  std::string storedMd5;
};

struct SigningCorpus {
  std::vector<CorpusKey> keys;
  std::vector<SigningVariant> variants;
  std::string problem;  // empty, or what failed (a command and its output)
};

// Writes the keys and the variants under `dir`, running at most `jobs` commands at once.
SigningCorpus makeCorpus(const std::string& dir, unsigned jobs);

// What `apksigner verify -v --print-certs` printed, read back.
struct ApksignerVerdict {
  bool verifies = false;                    // exit status 0 and "Verifies"
  bool v1 = false, v2 = false, v3 = false;  // "Verified using vN scheme ...: true"
  std::vector<std::string> signerMd5s;      // "Signer #N certificate MD5 digest", upper-case
  std::string output;
};
ApksignerVerdict parseApksignerOutput(int exitCode, const std::string& output);

// Runs `apksigner verify -v --print-certs --min-sdk-version N --max-sdk-version N` over each
// variant that apksigner decides (others get a default verdict), at most `jobs` at once.
std::vector<ApksignerVerdict> verifyWithApksigner(const std::vector<SigningVariant>& variants,
                                                  unsigned jobs);

}  // namespace kiln::fixtures

#endif  // AMSCAN_TOOLS_SIGNING_VARIANTS_SIGNING_VARIANTS_H_
