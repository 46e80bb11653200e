// Errors of the tagged binary codec. They never leave codec/ and packets/ users: every caller
// catches them at one boundary function and turns them into its own result code or default.
#ifndef AMSCAN_CODEC_TLV_EXCEPTION_H_
#define AMSCAN_CODEC_TLV_EXCEPTION_H_

#include <stdexcept>
#include <string>

namespace kiln {

// Base of every codec error.
class TlvException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reading past the end of the buffer.
class TlvDecodeException : public TlvException {
 public:
  using TlvException::TlvException;
};

// A wire type that does not fit the value read, or an invalid type while skipping.
class TlvDecodeMismatch : public TlvDecodeException {
 public:
  using TlvDecodeException::TlvDecodeException;
};

// A required tag that is absent.
class TlvDecodeRequireNotExist : public TlvDecodeException {
 public:
  using TlvDecodeException::TlvDecodeException;
};

// A negative or oversized length or count, or nesting deeper than the reader allows.
class TlvDecodeInvalidValue : public TlvDecodeException {
 public:
  using TlvDecodeException::TlvDecodeException;
};

}  // namespace kiln

#endif  // AMSCAN_CODEC_TLV_EXCEPTION_H_
