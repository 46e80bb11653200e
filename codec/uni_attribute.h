// UniAttribute is the named-value packet every structured exchange travels in: the requests and
// results of the entry points, the database body and each feature header blob.
//
// Version 3 (the simple form, used by every packet of the system) maps a key to the encoded value
// bytes; any other version selects the typed form, which keeps the value bytes per struct type
// name under each key. A value is encoded as one field with tag 0. put() and get() throw the
// codec's errors and std::runtime_error ("UniAttribute not found key:..."); callers catch them at
// their boundary. One packet per thread.
#ifndef AMSCAN_CODEC_UNI_ATTRIBUTE_H_
#define AMSCAN_CODEC_UNI_ATTRIBUTE_H_

#include "codec/tlv_format.h"
#include "codec/tlv_input_stream.h"
#include "codec/tlv_output_stream.h"

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kiln {

// Type names of the typed form: a struct's kTypeName, "list<" + name + ">" for lists. The plain
// value types have names too, so that any field type can be put in either form.
template <class T>
struct TlvTypeName;
template <TlvStruct T>
struct TlvTypeName<T> {
  static std::string get() { return T::kTypeName; }
};
template <class T>
struct TlvTypeName<std::vector<T>> {
  static std::string get() { return "list<" + TlvTypeName<T>::get() + ">"; }
};
template <>
struct TlvTypeName<int8_t> {
  static std::string get() { return "char"; }
};
template <>
struct TlvTypeName<int16_t> {
  static std::string get() { return "short"; }
};
template <>
struct TlvTypeName<int32_t> {
  static std::string get() { return "int32"; }
};
template <>
struct TlvTypeName<std::string> {
  static std::string get() { return "string"; }
};
template <>
struct TlvTypeName<Bytes> {
  static std::string get() { return "list<char>"; }
};

class UniAttribute {
 public:
  static constexpr int16_t kSimpleVersion = 3;

  explicit UniAttribute(int16_t version = kSimpleVersion) : version_(version) {}
  UniAttribute(const UniAttribute&) = delete;
  UniAttribute& operator=(const UniAttribute&) = delete;

  int16_t version() const { return version_; }

  // Encodes `value` under tag 0 and stores it under `key`, replacing an earlier value.
  template <class T>
  void put(const std::string& key, const T& value) {
    writer_.reset();
    writer_.write(value, 0);
    if (isSimple()) {
      simpleData_[key] = writer_.toBytes();
    } else {
      typedData_[key][TlvTypeName<T>::get()] = writer_.toBytes();
    }
  }

  // Decodes the value under `key` into `value` (read at tag 0, required). Throws
  // std::runtime_error "UniAttribute not found key:<key>" when the key is absent (typed form:
  // followed by ",type:<name>"); typed form, when the type name is absent and the key's smallest
  // stored name holds no "?" (taken in its place when it does), "UniAttribute type match
  // fail,key:<key>,type:<name>," followed by "may be:<smallest stored name>" if there is one.
  // Decode errors of the value propagate; what was read before stays in `value`.
  template <class T>
  void get(const std::string& key, T& value) {
    const Bytes& bytes = isSimple() ? simpleValue(key) : typedValue(key, TlvTypeName<T>::get());
    reader_.setBuffer(bytes);
    reader_.read(value, 0, kRequired);
  }

  // The packet bytes: a map under tag 0 from key to value bytes (typed form: to a map from type
  // name to value bytes), keys in ascending byte order. An empty packet is 0x08 0x0C.
  Bytes encode();
  // Replaces the entries with those of `bytes`, which need only live for the call. Throws the
  // codec's errors (no map at tag 0: "require field not exist, tag: 0"); the entries are then
  // left partly filled.
  void decode(std::span<const uint8_t> bytes);
  // The value under `key` of the simple-form packet `bytes`, read in place: a view into `bytes`
  // (tlv_format.h), which must outlive it; empty when the packet has no such key. The packets
  // decode() accepts, to the value simpleValue() then gives; throws as decode() does.
  static std::optional<TlvBytesView> simpleEntry(std::span<const uint8_t> bytes,
                                                 std::string_view key);

  const std::map<std::string, Bytes>& simpleData() const { return simpleData_; }
  const std::map<std::string, std::map<std::string, Bytes>>& typedData() const {
    return typedData_;
  }

 private:
  bool isSimple() const { return version_ == kSimpleVersion; }
  const Bytes& simpleValue(const std::string& key) const;
  const Bytes& typedValue(const std::string& key, const std::string& typeName) const;

  int16_t version_;
  std::map<std::string, Bytes> simpleData_;
  std::map<std::string, std::map<std::string, Bytes>> typedData_;
  TlvInputStream reader_;
  TlvOutputStream writer_;
};

}  // namespace kiln

#endif  // AMSCAN_CODEC_UNI_ATTRIBUTE_H_
