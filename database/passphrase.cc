/*
 * Supplies the built-in pass phrase from a macro; compilation stops without it.
 */
#include "database/passphrase.h"

#ifndef AMSCAN_DEFAULT_PASSPHRASE
#error "AMSCAN_DEFAULT_PASSPHRASE must be defined by the build"
#endif

namespace kiln {

std::string_view defaultPassphrase() { return AMSCAN_DEFAULT_PASSPHRASE; }

}  // namespace kiln
