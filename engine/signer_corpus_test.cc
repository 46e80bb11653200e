// The scanner's signer identity against Debian's apksigner over the corpus of signing variants
// (tools/signing_variants): for every package that apksigner verifies at an SDK, the certificate
// the scanner takes for that SDK is the one apksigner prints first, and every signer it prints is
// verified here too; a signer whose signature a variant damaged is never verified, whatever
// apksigner says of the package as a whole. Blocks apksigner 0.9 cannot verify (v3 signers split
// by SDK range, v3.1) are compared with the platform's rules, written below.
#include "apk/apk_file.h"
#include "tools/fixtures/test_files.h"
#include "tools/signing_variants/signing_variants.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::PlannedSigner;
using fixtures::SigningVariant;

constexpr const char* kApksigner = "/usr/bin/apksigner";
constexpr unsigned kJobs = 5;

struct Scanned {
  int result = kApkFailed;
  std::string taken;  // the certificate taken; empty when none
  ApkAnalysisReport report;
};

Scanned scanAt(const SigningVariant& v) {
  ApkOptions options;
  options.targetSdk = v.sdk;
  ApkFile apk(options);
  Scanned s;
  if (apk.open(v.path) != kApkOk) return s;
  s.result = apk.certificateMd5(s.taken);
  if (s.result != kApkOk) s.taken.clear();
  s.report = apk.report();
  return s;
}

bool verifiedHere(const ApkAnalysisReport& report, const std::string& md5) {
  return std::any_of(report.signers.begin(), report.signers.end(),
                     [&](const SignerIdentityReport& s) { return s.verified && s.md5 == md5; });
}

// Whether the report holds `scheme`'s signer (or past signer) `md5` as verified.
bool verifiedAs(const ApkAnalysisReport& report, const std::string& scheme, bool pastSigner,
                const std::string& md5) {
  return std::any_of(report.signers.begin(), report.signers.end(),
                     [&](const SignerIdentityReport& s) {
                       return s.verified && s.md5 == md5 && s.pastSigner == pastSigner &&
                              signatureSchemeName(s.scheme) == scheme;
                     });
}

bool serves(const PlannedSigner& s, uint32_t sdk) {
  return s.scheme == "v2" || (s.minSdk <= sdk && sdk <= s.maxSdk);
}

// The platform's choice for a package signed by a block alone: a device looks for v3.1 from
// Android 13 (SDK 33), v3 from 9 (28), v2 from 7.0 (24). A v3.1 signer counts when its SDK range
// holds the device's, else the device goes on to v3 (so it does when the v3.1 pair cannot be
// read, a pair past the end of the block); a v3 block without a signer for the device makes it
// refuse the package; v2 takes its first signer. None: no certificate.
std::optional<std::string> platformCertificate(const SigningVariant& v) {
  const auto first = [&](const std::string& scheme) -> const PlannedSigner* {
    for (const PlannedSigner& s : v.blockSigners) {
      if (s.scheme == scheme && serves(s, v.sdk)) return &s;
    }
    return nullptr;
  };
  const auto present = [&](const std::string& scheme) {
    return std::any_of(v.blockSigners.begin(), v.blockSigners.end(),
                       [&](const PlannedSigner& s) { return s.scheme == scheme; });
  };
  if (v.sdk >= 33 && !v.v31PairOverruns && first("v3.1") != nullptr) return first("v3.1")->md5;
  if (v.sdk >= 28 && present("v3")) {
    if (first("v3") == nullptr) return std::nullopt;
    return first("v3")->md5;
  }
  if (v.sdk >= 24 && first("v2") != nullptr) return first("v2")->md5;
  return std::nullopt;
}

TEST(SignerCorpusTest, ScannerAgreesWithApksignerAndThePlatformRules) {
  if (access(kApksigner, X_OK) != 0) GTEST_SKIP() << kApksigner << " is not installed";
  fixtures::TempDir dir;
  const fixtures::SigningCorpus corpus = fixtures::makeCorpus(dir.path(), kJobs);
  ASSERT_TRUE(corpus.problem.empty()) << corpus.problem;
  const std::vector<fixtures::ApksignerVerdict> verdicts =
      fixtures::verifyWithApksigner(corpus.variants, kJobs);
  size_t verified = 0, refused = 0, byRules = 0, damaged = 0;
  for (size_t i = 0; i < corpus.variants.size(); ++i) {
    const SigningVariant& v = corpus.variants[i];
    const fixtures::ApksignerVerdict& apksigner = verdicts[i];
    SCOPED_TRACE(v.name + " (" + v.path + ")\n" + apksigner.output);
    const Scanned s = scanAt(v);
    EXPECT_EQ(s.report.targetSdk, v.sdk);
    for (const fixtures::BrokenSigner& broken : v.broken) {
      EXPECT_FALSE(verifiedAs(s.report, broken.scheme, broken.pastSigner, broken.md5))
          << broken.scheme << (broken.pastSigner ? " past signer " : " signer ") << broken.md5;
    }
    damaged += v.broken.empty() ? 0 : 1;
    if (!v.byApksigner) {
      ++byRules;
      const std::optional<std::string> expected = platformCertificate(v);
      EXPECT_EQ(s.taken, expected.value_or(""));
      for (const PlannedSigner& signer : v.blockSigners) {
        const bool read = serves(signer, v.sdk) && !(signer.scheme == "v3.1" && v.v31PairOverruns);
        EXPECT_EQ(verifiedHere(s.report, signer.md5), read) << signer.scheme << " " << signer.md5;
      }
      continue;
    }
    if (!apksigner.verifies) {
      ++refused;
      continue;
    }
    ++verified;
    ASSERT_FALSE(apksigner.signerMd5s.empty());
    EXPECT_EQ(s.taken, apksigner.signerMd5s.front());
    for (const std::string& md5 : apksigner.signerMd5s) {
      EXPECT_TRUE(verifiedHere(s.report, md5)) << md5;
    }
    // Where v1 alone decides, its verified signers are exactly apksigner's.
    if (!apksigner.v2 && !apksigner.v3) {
      std::vector<std::string> ours;
      for (const SignerIdentityReport& signer : s.report.signers) {
        if (signer.verified && signer.scheme == SignatureScheme::kV1) ours.push_back(signer.md5);
      }
      std::vector<std::string> theirs = apksigner.signerMd5s;
      std::sort(ours.begin(), ours.end());
      std::sort(theirs.begin(), theirs.end());
      EXPECT_EQ(ours, theirs);
    }
    if (!v.storedMd5.empty()) {
      EXPECT_EQ(s.taken, v.storedMd5);
    }
    if (apksigner.v3) {
      for (const std::string& md5 : v.pastSigners) {
        EXPECT_TRUE(verifiedHere(s.report, md5)) << md5;
      }
    }
  }
  std::cout << "signing variants: " << corpus.variants.size() << " (" << verified
            << " verified by apksigner, " << refused << " refused by it, " << byRules
            << " by the platform rules; " << damaged << " with a damaged signer)\n";
  // The corpus keeps both sides of the comparison well fed.
  EXPECT_GE(corpus.variants.size(), 200u);
  EXPECT_GE(verified, 80u);
  EXPECT_GE(refused, 60u);
}

}  // namespace
}  // namespace kiln
