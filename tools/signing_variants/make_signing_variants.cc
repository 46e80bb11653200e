// Writes the signing variants into DIR (which must exist) and lists them, one a line: the SDK,
// "apksigner" or "platform" for who decides, the package, the variant's name.
//   amscan_signing_variants DIR [JOBS]
#include "tools/signing_variants/signing_variants.h"

#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: amscan_signing_variants DIR [JOBS]\n";
    return 2;
  }
  const unsigned jobs = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
  const kiln::fixtures::SigningCorpus corpus = kiln::fixtures::makeCorpus(argv[1], jobs);
  if (!corpus.problem.empty()) {
    std::cerr << "amscan_signing_variants: " << corpus.problem << "\n";
    return 1;
  }
  for (const kiln::fixtures::SigningVariant& v : corpus.variants) {
    std::cout << v.sdk << "\t" << (v.byApksigner ? "apksigner" : "platform") << "\t" << v.path
              << "\t" << v.name << "\n";
  }
  return 0;
}
