// The version of the amscanner library built from this tree: the engine the tool, the public
// API (libamscan) and the JNI library (libamscanner) are made of. Raised with each release whose
// scanning, reading rules or database format change.
#ifndef AMSCAN_ENGINE_LIBRARY_VERSION_H_
#define AMSCAN_ENGINE_LIBRARY_VERSION_H_

namespace kiln {

inline constexpr const char* kLibraryVersion = "1.1.0";

}  // namespace kiln

#endif  // AMSCAN_ENGINE_LIBRARY_VERSION_H_
