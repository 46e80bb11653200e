// The native side of the JVM codec agreement test. Reads commands from stdin, one per line, and
// answers on stdout:
//
//   random SEED COUNT   COUNT packets of each kind with random values, each as a line
//                       "KIND HEX DUMP"
//   decode KIND HEX     the packet decoded as KIND: "ok HEX DUMP" (HEX encoded again) or
//                       "error CLASS MESSAGE"
//   tags KIND           the tags the struct of KIND declares, "0 1 2 ..."
//
// KIND is the packet key: ak, qsr, vci, vsi (one struct) or vil (a list of VirusInfo). DUMP is a
// canonical text of the value that the Java test writes too: a struct "{tag=value;...}" in
// ascending tag order, a list "[value;...]", integers in decimal, strings "s" + hex of their
// bytes, byte strings "b" + hex. Fields that are left out while at their default are dumped only
// when set. CLASS is the name of the Java class that stands for the C++ one.
#include "base/hex.h"
#include "codec/tlv_exception.h"
#include "codec/uni_attribute.h"
#include "packets/packets.h"

#include <cstdint>
#include <cstdio>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

namespace kiln {
namespace {

std::string hex(const uint8_t* data, size_t n) { return hexEncode({data, n}); }

bool unhex(const std::string& text, Bytes& out) { return hexDecode(text, out); }

template <class Flag>
constexpr bool omittedWhenDefault() {
  return !std::is_same_v<Flag, bool>;
}

struct Dumper {
  std::string out;

  void value(int32_t v) { out += std::to_string(v); }
  void value(int16_t v) { out += std::to_string(v); }
  void value(int8_t v) { out += std::to_string(v); }
  // Appended piece by piece: GCC 12 at -O3 reports a false -Wrestrict overlap in the copy that
  // "s" + hex(...) inlines (GCC bug 105329).
  void value(const std::string& v) {
    out += 's';
    out += hex(reinterpret_cast<const uint8_t*>(v.data()), v.size());
  }
  void value(const Bytes& v) {
    out += 'b';
    out += hex(v.data(), v.size());
  }
  template <TlvStruct T>
  void value(const T& v) {
    out += "{";
    bool first = true;
    auto field = [&](uint8_t tag, const auto& member, auto flag) {
      using Member = std::decay_t<decltype(member)>;
      if (omittedWhenDefault<decltype(flag)>() && member == Member{}) return;
      if (!first) out += ";";
      first = false;
      out += std::to_string(tag) + "=";
      value(member);
    };
    T::fields(v, field);
    out += "}";
  }
  template <TlvStruct T>
  void value(const std::vector<T>& list) {
    out += "[";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i != 0) out += ";";
      value(list[i]);
    }
    out += "]";
  }
};

// Random values that reach every width and form of the format: integers of each encoded width
// and sign, strings below and above the one-byte length (UTF-8 of one to four bytes a character),
// empty and full byte strings, lists of zero to four structs.
class Filler {
 public:
  explicit Filler(uint32_t seed) : random_(seed) {}

  void fill(int32_t& v) { v = integer(); }
  void fill(int16_t& v) { v = static_cast<int16_t>(integer()); }
  void fill(int8_t& v) { v = static_cast<int8_t>(integer()); }
  void fill(std::string& v) {
    static const char* const kPieces[] = {
        "a",    "Z",   "0", ".", "|", "\\", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
        "\x7f", "\x01"};
    size_t length = pick(4) == 0 ? 200 + pick(120) : pick(12);
    v.clear();
    for (size_t i = 0; i < length; ++i) v += kPieces[pick(std::size(kPieces))];
  }
  void fill(Bytes& v) {
    v.resize(pick(3) == 0 ? 0 : 1 + pick(90));
    for (uint8_t& b : v) b = static_cast<uint8_t>(pick(256));
  }
  template <TlvStruct T>
  void fill(T& v) {
    auto field = [&](uint8_t, auto& member, auto flag) {
      // A field left out at its default is set only half of the time, so both forms occur.
      if (omittedWhenDefault<decltype(flag)>() && pick(2) == 0) return;
      fill(member);
    };
    T::fields(v, field);
  }
  template <TlvStruct T>
  void fill(std::vector<T>& list) {
    list.resize(pick(5));
    for (T& element : list) fill(element);
  }

 private:
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(random_); }
  int32_t integer() {
    static const int32_t kEdges[] = {0,     1,     -1,     127,    128,       -128,     -129,
                                     32767, 32768, -32768, -32769, INT32_MAX, INT32_MIN};
    switch (pick(4)) {
      case 0:
        return kEdges[pick(std::size(kEdges))];
      case 1:
        return static_cast<int32_t>(pick(256)) - 128;
      case 2:
        return static_cast<int32_t>(pick(65536)) - 32768;
      default:
        return static_cast<int32_t>(random_());
    }
  }

  std::mt19937 random_;
};

template <class T>
Bytes encodePacket(const char* key, const T& value) {
  UniAttribute packet;
  packet.put(key, value);
  return packet.encode();
}

template <class T>
std::string dump(const T& value) {
  Dumper d;
  d.value(value);
  return d.out;
}

// The Java class standing for the thrown one; the most derived class first.
std::string javaClassOf(const std::exception& e) {
  if (dynamic_cast<const TlvDecodeMismatch*>(&e)) return "TlvDecodeMismatch";
  if (dynamic_cast<const TlvDecodeRequireNotExist*>(&e)) return "TlvDecodeRequireNotExist";
  if (dynamic_cast<const TlvDecodeInvalidValue*>(&e)) return "TlvDecodeInvalidValue";
  if (dynamic_cast<const TlvDecodeException*>(&e)) return "TlvDecodeException";
  if (dynamic_cast<const TlvException*>(&e)) return "TlvException";
  return "PacketException";
}

template <class T>
std::string decodeAs(const char* key, const Bytes& bytes) {
  try {
    UniAttribute packet;
    packet.decode(bytes);
    T value{};
    packet.get(key, value);
    Bytes again = encodePacket(key, value);
    return "ok " + hex(again.data(), again.size()) + " " + dump(value);
  } catch (const std::runtime_error& e) {
    return "error " + javaClassOf(e) + " " + e.what();
  }
}

template <class T>
void emitRandom(Filler& filler, const char* key) {
  T value{};
  filler.fill(value);
  Bytes bytes = encodePacket(key, value);
  std::cout << key << " " << hex(bytes.data(), bytes.size()) << " " << dump(value) << "\n";
}

template <TlvStruct T>
std::string tagsOf() {
  std::string out;
  T value{};
  auto field = [&](uint8_t tag, auto&, auto) {
    if (!out.empty()) out += " ";
    out += std::to_string(tag);
  };
  T::fields(value, field);
  return out;
}

std::string tagsCommand(const std::string& kind) {
  if (kind == kApkKeyKey) return tagsOf<ApkKey>();
  if (kind == kScanResultKey) return tagsOf<AvScanResult>();
  if (kind == kClientInfoKey) return tagsOf<VirusClientInfo>();
  if (kind == kServerInfoKey) return tagsOf<VirusServerInfo>();
  if (kind == kVirusListKey) return tagsOf<VirusInfo>();
  return "bad kind " + kind;
}

std::string decodeCommand(const std::string& kind, const Bytes& bytes) {
  if (kind == kApkKeyKey) return decodeAs<ApkKey>(kApkKeyKey, bytes);
  if (kind == kScanResultKey) return decodeAs<AvScanResult>(kScanResultKey, bytes);
  if (kind == kClientInfoKey) return decodeAs<VirusClientInfo>(kClientInfoKey, bytes);
  if (kind == kServerInfoKey) return decodeAs<VirusServerInfo>(kServerInfoKey, bytes);
  if (kind == kVirusListKey) return decodeAs<std::vector<VirusInfo>>(kVirusListKey, bytes);
  return "bad kind " + kind;
}

bool run() {
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string command;
    words >> command;
    if (command == "random") {
      uint32_t seed = 0;
      int count = 0;
      words >> seed >> count;
      Filler filler(seed);
      for (int i = 0; i < count; ++i) {
        emitRandom<ApkKey>(filler, kApkKeyKey);
        emitRandom<AvScanResult>(filler, kScanResultKey);
        emitRandom<VirusClientInfo>(filler, kClientInfoKey);
        emitRandom<VirusServerInfo>(filler, kServerInfoKey);
        emitRandom<std::vector<VirusInfo>>(filler, kVirusListKey);
      }
    } else if (command == "decode") {
      std::string kind;
      std::string text;
      Bytes bytes;
      words >> kind >> text;
      std::cout << (unhex(text, bytes) ? decodeCommand(kind, bytes) : "bad hex") << "\n";
    } else if (command == "tags") {
      std::string kind;
      words >> kind;
      std::cout << tagsCommand(kind) << "\n";
    } else {
      std::cerr << "packet_peer: unknown command: " << line << "\n";
      return false;
    }
  }
  return true;
}

}  // namespace
}  // namespace kiln

int main() { return kiln::run() ? 0 : 1; }
