/*
 * Stores named values as encoded bytes and turns the whole collection into a packet and back, in
 * the simple or typed form the version selects. The shared writer and reader serve single values
 * as well as whole packets, so both are re-aimed before use.
 */
#include "codec/uni_attribute.h"

#include <stdexcept>

namespace kiln {
namespace {

// Type names containing this character are wildcards: a typed get takes the smallest stored name
// of a key when it carries one and the wanted name is absent.
constexpr char kWildcardMark = '?';

}  // namespace

Bytes UniAttribute::encode() {
  // put() leaves its last encoded value in this writer.
  writer_.reset();
  if (isSimple()) {
    writer_.writeBytesMap(simpleData_, 0);
  } else {
    writer_.writeTypedMap(typedData_, 0);
  }
  return writer_.toBytes();
}

void UniAttribute::decode(std::span<const uint8_t> bytes) {
  reader_.setBuffer(bytes);
  if (isSimple()) {
    simpleData_.clear();
    reader_.readMap(simpleData_, 0, kRequired);
  } else {
    typedData_.clear();
    reader_.readMap(typedData_, 0, kRequired);
  }
  // Lets go of the caller's bytes, which need only live for the decode() call.
  reader_.setBuffer(std::span<const uint8_t>());
}

std::optional<TlvBytesView> UniAttribute::simpleEntry(std::span<const uint8_t> bytes,
                                                      std::string_view key) {
  // A static function has no reader_, so it uses a local one.
  TlvInputStream reader(bytes);
  return reader.readMapValue(key, 0, kRequired);
}

const Bytes& UniAttribute::simpleValue(const std::string& key) const {
  auto entry = simpleData_.find(key);
  if (entry == simpleData_.end()) throw std::runtime_error("UniAttribute not found key:" + key);
  return entry->second;
}

const Bytes& UniAttribute::typedValue(const std::string& key, const std::string& typeName) const {
  auto entry = typedData_.find(key);
  if (entry == typedData_.end()) {
    throw std::runtime_error("UniAttribute not found key:" + key + ",type:" + typeName);
  }
  const std::map<std::string, Bytes>& types = entry->second;
  auto exact = types.find(typeName);
  if (exact != types.end()) return exact->second;
  // Only the first name is examined: with "A.Early" and "Test.?" stored, the wildcard is not used.
  if (!types.empty() && types.begin()->first.find(kWildcardMark) != std::string::npos) {
    return types.begin()->second;
  }
  std::string message = "UniAttribute type match fail,key:" + key + ",type:" + typeName + ",";
  if (!types.empty()) message += "may be:" + types.begin()->first;
  throw std::runtime_error(message);
}

}  // namespace kiln
