// Status<Code>: the outcome of an internal operation, set where it fails and carried up to the
// caller that reports it or turns it into the integer result the system names. A code for
// programs, a short text for people, and the errno of the system call that failed when one did
// (as LevelDB's Status and Abseil's absl::Status, without payloads).
//
// Each layer names its causes in an enum class of its own whose kOk is the zero value, and
// converts the statuses of the layer below with a switch. A cause is always taken from code(),
// never from message(), whose wording may change.
//
// A plain value: copy, move and read it as a std::string. Success holds no text and allocates
// nothing.
#ifndef AMSCAN_BASE_STATUS_H_
#define AMSCAN_BASE_STATUS_H_

#include <string>
#include <type_traits>
#include <utility>

namespace kiln {

template <class Code>
class [[nodiscard]] Status {
  static_assert(std::is_enum_v<Code> && static_cast<int>(Code::kOk) == 0,
                "a status code is an enum whose kOk is zero");

 public:
  // Success.
  Status() noexcept = default;
  // A failure with its cause, its text and the errno of the failed call (0 when none). `code`
  // kOk gives success: text and errno are then dropped.
  Status(Code code, std::string message, int systemError = 0)
      : code_(code), message_(std::move(message)), systemError_(systemError) {
    if (code_ == Code::kOk) *this = Status();
  }

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Empty for success.
  const std::string& message() const { return message_; }
  int systemError() const { return systemError_; }

  bool operator==(const Status&) const = default;

 private:
  Code code_ = Code::kOk;
  std::string message_;
  int systemError_ = 0;
};

// What strerror says of errno value `error` ("No such file or directory"), from a buffer of the
// caller's, so any thread may call it at any time.
std::string systemErrorText(int error);

}  // namespace kiln

#endif  // AMSCAN_BASE_STATUS_H_
