// amscan::Status: the outcome of a call of this API, a code for programs and a short message for
// people. No call of the API throws; each returns a Status or fills one.
//
// A plain value: copy it freely; any thread may read one that no thread is changing.
#ifndef AMSCAN_STATUS_H_
#define AMSCAN_STATUS_H_

#include "amscan/export.h"

#include <string>

namespace amscan {

class [[nodiscard]] AMSCAN_EXPORT Status {
 public:
  // The codes are stable: new ones are added at the end.
  enum class Code {
    kOk = 0,
    kInvalidArgument,   // an option or argument that cannot be used (a publisher key that
                        // does not parse, a closed descriptor)
    kCannotOpen,        // the database file cannot be opened (missing, no permission)
    kIoError,           // a read or write of a file failed, or a temporary file was not made
    kNotADatabase,      // not a database file: no header, no body, not a regular file
    kWrongPassphrase,   // the pass phrase does not decipher the database (or it is damaged)
    kCorrupt,           // it deciphers but does not decode, or is larger than the format allows
    kSignatureRefused,  // trusted keys are required and its "<path>.sig" does not verify
    kNoMemory,          // memory ran out
    kAlreadyExists,     // the file to be created is there already
  };

  Status() = default;  // success
  Status(Code code, std::string message);

  bool ok() const { return code_ == Code::kOk; }
  Code code() const { return code_; }
  // Empty on success; wording may change, compare code() instead.
  const std::string& message() const { return message_; }
  // "ok", or the code's name and the message: "cannot-open: /x.amf: No such file or directory".
  std::string toString() const;

 private:
  Code code_ = Code::kOk;
  std::string message_;
};

// The stable name of `code`: "ok", "invalid-argument", "cannot-open", "io-error",
// "not-a-database", "wrong-passphrase", "corrupt", "signature-refused", "no-memory",
// "already-exists".
// Static storage.
AMSCAN_EXPORT const char* statusCodeName(Status::Code code);

}  // namespace amscan

#endif  // AMSCAN_STATUS_H_
