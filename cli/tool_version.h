// The version of the amscan tool, which --version prints and the SARIF output names.
#ifndef AMSCAN_CLI_TOOL_VERSION_H_
#define AMSCAN_CLI_TOOL_VERSION_H_

namespace kiln {

inline constexpr const char* kAmscanVersion = "1.1.0";

}  // namespace kiln

#endif  // AMSCAN_CLI_TOOL_VERSION_H_
