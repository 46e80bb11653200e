#include "database/passphrase.h"

#include <cstdlib>

#ifndef AMSCAN_DEFAULT_PASSPHRASE
#error "AMSCAN_DEFAULT_PASSPHRASE must be defined by the build"
#endif

namespace kiln {

std::string databasePassphrase() {
  const char* fromEnvironment = std::getenv("AMSCAN_PASSPHRASE");
  if (fromEnvironment != nullptr && fromEnvironment[0] != '\0') return fromEnvironment;
  return AMSCAN_DEFAULT_PASSPHRASE;
}

}  // namespace kiln
