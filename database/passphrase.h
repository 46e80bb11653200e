// The pass phrase that enciphers the database body. It is a setting: the environment variable
// AMSCAN_PASSPHRASE when it is set and not empty, otherwise the default the library was built
// with. Nothing prints, logs or stores it; callers hand it straight to the cipher.
// Safe from any thread as long as no thread changes the environment at the same time.
#ifndef AMSCAN_DATABASE_PASSPHRASE_H_
#define AMSCAN_DATABASE_PASSPHRASE_H_

#include <string>

namespace kiln {

// The pass phrase in force now; never empty when the build's default is not empty.
std::string databasePassphrase();

}  // namespace kiln

#endif  // AMSCAN_DATABASE_PASSPHRASE_H_
