// The database pass phrase the library was built with: the CMake cache variable
// AMSCAN_DEFAULT_PASSPHRASE. It is only a default: every operation on a database file takes its
// pass phrase as a parameter, and the outer layers (the JNI entry points, the amscan tool) decide
// which one to hand in. Nothing prints, logs or stores it. Any thread may call it.
#ifndef AMSCAN_DATABASE_PASSPHRASE_H_
#define AMSCAN_DATABASE_PASSPHRASE_H_

#include <string_view>

namespace kiln {

// The build's default pass phrase; a view of static storage, never empty in a normal build.
std::string_view defaultPassphrase();

}  // namespace kiln

#endif  // AMSCAN_DATABASE_PASSPHRASE_H_
