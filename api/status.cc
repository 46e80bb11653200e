/*
 * Holds what a call came to: a code, a message, and a text form that puts the code's fixed name
 * before the message, as in "cannot-open: x".
 */
#include "amscan/status.h"

#include <string>
#include <utility>

namespace amscan {

Status::Status(Code code, std::string message) : code_(code), message_(std::move(message)) {}

std::string Status::toString() const {
  // A message stored with an ok code is not shown.
  if (ok()) return "ok";
  return std::string(statusCodeName(code_)) + ": " + message_;
}

const char* statusCodeName(Status::Code code) {
  switch (code) {
    case Status::Code::kOk:
      return "ok";
    case Status::Code::kInvalidArgument:
      return "invalid-argument";
    case Status::Code::kCannotOpen:
      return "cannot-open";
    case Status::Code::kIoError:
      return "io-error";
    case Status::Code::kNotADatabase:
      return "not-a-database";
    case Status::Code::kWrongPassphrase:
      return "wrong-passphrase";
    case Status::Code::kCorrupt:
      return "corrupt";
    case Status::Code::kSignatureRefused:
      return "signature-refused";
    case Status::Code::kNoMemory:
      return "no-memory";
    case Status::Code::kAlreadyExists:
      return "already-exists";
  }
  // Reached by a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace amscan
