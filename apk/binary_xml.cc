#include "apk/binary_xml.h"

#include "apk/binary_xml_format.h"
#include "base/le_reader.h"

#include <cstdint>
#include <string_view>

namespace kiln {
namespace {

namespace fmt = binary_xml_format;

struct Chunk {
  uint16_t type = 0;
  uint16_t headerSize = 0;
  std::span<const uint8_t> bytes;  // the whole chunk, header included
};

// The chunk at `off` of `in`; false when its header does not fit or its sizes do not nest.
bool readChunk(const LeReader& in, size_t off, Chunk& out) {
  LeReader head(in.slice(off, fmt::kChunkHeaderSize));
  uint32_t size = 0;
  if (!head.u16(fmt::kChunkType, out.type) ||
      !head.u16(fmt::kChunkHeaderSizeField, out.headerSize) || !head.u32(fmt::kChunkSize, size)) {
    return false;
  }
  if (out.headerSize < fmt::kChunkHeaderSize || out.headerSize > size || !in.has(off, size))
    return false;
  out.bytes = in.slice(off, size);
  return true;
}

void appendUtf8(uint32_t code, std::string& out) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xc0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xe0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (code & 0x3f));
  }
}

// The string pool chunk. Strings are looked up one at a time, and compared by length before any
// byte is copied, so that a file naming one huge string from many attributes costs little.
class StringPool {
 public:
  bool parse(const Chunk& chunk) {
    LeReader in(chunk.bytes);
    uint32_t styleCount = 0;
    uint32_t flags = 0;
    uint32_t stringsStart = 0;
    if (chunk.headerSize < fmt::kStringPoolHeaderSize || !in.u32(fmt::kPoolStringCount, count_) ||
        !in.u32(fmt::kPoolStyleCount, styleCount) || !in.u32(fmt::kPoolFlags, flags) ||
        !in.u32(fmt::kPoolStringsStart, stringsStart)) {
      return false;
    }
    const size_t room = in.size() - chunk.headerSize;
    if (count_ > room / fmt::kPoolOffsetSize) return false;
    if (count_ > 0 && stringsStart > in.size()) return false;
    chunk_ = in;
    utf8_ = (flags & fmt::kUtf8Flag) != 0;
    offsetsAt_ = chunk.headerSize;
    stringsStart_ = stringsStart;
    return true;
  }

  bool present() const { return chunk_.size() > 0; }

  // The UTF-8 form of string `index`; false when the index or the entry is out of bounds.
  bool at(uint32_t index, std::string& out) const {
    Entry entry;
    if (!locate(index, entry)) return false;
    out.clear();
    if (utf8_) {
      std::span<const uint8_t> bytes = chunk_.slice(entry.dataAt, entry.length);
      out.assign(bytes.begin(), bytes.end());
      return true;
    }
    for (size_t i = 0; i < entry.length; ++i) {
      uint16_t unit = 0;
      chunk_.u16(entry.dataAt + 2 * i, unit);
      uint32_t code = unit;
      uint16_t low = 0;
      if (unit >= 0xd800 && unit < 0xdc00 && i + 1 < entry.length &&
          chunk_.u16(entry.dataAt + 2 * (i + 1), low) && low >= 0xdc00 && low < 0xe000) {
        code = 0x10000 + ((unit - 0xd800u) << 10) + (low - 0xdc00u);
        ++i;
      } else if (unit >= 0xd800 && unit < 0xe000) {
        code = 0xfffd;  // a lone surrogate
      }
      appendUtf8(code, out);
    }
    return true;
  }

  // True when string `index` lies inside the pool.
  bool has(uint32_t index) const {
    Entry entry;
    return locate(index, entry);
  }

  // True when string `index` is exactly the ASCII text `ascii`.
  bool equals(uint32_t index, std::string_view ascii) const {
    Entry entry;
    if (!locate(index, entry) || entry.length != ascii.size()) return false;
    for (size_t i = 0; i < ascii.size(); ++i) {
      uint16_t unit = 0;
      if (utf8_) {
        unit = chunk_.bytes()[entry.dataAt + i];
      } else {
        chunk_.u16(entry.dataAt + 2 * i, unit);
      }
      if (unit != static_cast<uint8_t>(ascii[i])) return false;
    }
    return true;
  }

 private:
  struct Entry {
    size_t dataAt = 0;
    size_t length = 0;  // bytes (UTF-8) or code units (UTF-16)
  };

  // A UTF-8 pool stores two lengths (UTF-16 units, then bytes), each in one byte or, with the
  // top bit set, two; a UTF-16 pool one length in one unit or, with the top bit set, two.
  bool readLength8(size_t& at, size_t& length) const {
    if (!chunk_.has(at, 1)) return false;
    const uint8_t first = chunk_.bytes()[at++];
    length = first;
    if (first & fmt::kUtf8LongLength) {
      if (!chunk_.has(at, 1)) return false;
      length = (static_cast<size_t>(first & fmt::kUtf8LengthBits) << 8) | chunk_.bytes()[at++];
    }
    return true;
  }

  bool readLength16(size_t& at, size_t& length) const {
    uint16_t first = 0;
    if (!chunk_.u16(at, first)) return false;
    at += 2;
    length = first;
    if (first & fmt::kUtf16LongLength) {
      uint16_t second = 0;
      if (!chunk_.u16(at, second)) return false;
      at += 2;
      length = (static_cast<size_t>(first & fmt::kUtf16LengthBits) << 16) | second;
    }
    return true;
  }

  bool locate(uint32_t index, Entry& entry) const {
    uint32_t offset = 0;
    if (!present() || index >= count_ ||
        !chunk_.u32(offsetsAt_ + fmt::kPoolOffsetSize * size_t{index}, offset)) {
      return false;
    }
    if (offset > chunk_.size() - stringsStart_) return false;
    size_t at = stringsStart_ + offset;
    if (utf8_) {
      size_t units = 0;
      if (!readLength8(at, units) || !readLength8(at, entry.length)) return false;
      if (!chunk_.has(at, entry.length)) return false;
    } else {
      if (!readLength16(at, entry.length)) return false;
      if (at > chunk_.size() || entry.length > (chunk_.size() - at) / 2) return false;
    }
    entry.dataAt = at;
    return true;
  }

  LeReader chunk_{{}};
  uint32_t count_ = 0;
  bool utf8_ = false;
  size_t offsetsAt_ = 0;
  size_t stringsStart_ = 0;
};

struct Attribute {
  uint32_t ns = fmt::kNoString;
  uint32_t name = fmt::kNoString;
  uint32_t rawValue = fmt::kNoString;
  uint8_t dataType = 0;
  uint32_t data = 0;
};

bool readAttribute(const LeReader& in, size_t off, Attribute& out) {
  LeReader a(in.slice(off, fmt::kAttributeSize));
  if (!a.has(0, fmt::kAttributeSize)) return false;
  a.u32(fmt::kAttributeNamespace, out.ns);
  a.u32(fmt::kAttributeName, out.name);
  a.u32(fmt::kAttributeRawValue, out.rawValue);
  out.dataType = a.bytes()[fmt::kAttributeDataType];
  a.u32(fmt::kAttributeData, out.data);
  return true;
}

// Decimal digits only, within int32.
bool parseDigits(std::string_view text, int32_t& out) {
  if (text.empty()) return false;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > INT32_MAX) return false;
  }
  out = static_cast<int32_t>(value);
  return true;
}

class ManifestReader {
 public:
  // Walks the chunks of the document body up to the first start element, the root.
  int read(const Chunk& document, ManifestInfo& out) {
    LeReader body(document.bytes);
    size_t off = document.headerSize;
    // As the platform reads it: the string pool and resource map in force are the last ones
    // before the first node chunk; pools and maps after it are not looked at.
    bool inNodes = false;
    while (off < body.size()) {
      Chunk chunk;
      if (!readChunk(body, off, chunk)) return kManifestMalformed;
      if (chunk.type == fmt::kStringPoolType && !inNodes) {
        StringPool pool;
        if (!pool.parse(chunk)) return kManifestMalformed;
        pool_ = pool;
      } else if (chunk.type == fmt::kResourceMapType && !inNodes) {
        haveMap_ = true;
        map_ = LeReader(chunk.bytes.subspan(chunk.headerSize));
      } else if (chunk.type == fmt::kStartElementType) {
        return readRoot(chunk, out);
      } else if (chunk.type >= fmt::kFirstNodeType && chunk.type <= fmt::kLastNodeType) {
        inNodes = true;
      }
      off += chunk.bytes.size();
    }
    return kManifestNoPackage;
  }

 private:
  int readRoot(const Chunk& chunk, ManifestInfo& out) {
    LeReader in(chunk.bytes);
    LeReader ext(in.slice(chunk.headerSize, fmt::kElementExtSize));
    uint32_t name = 0;
    uint16_t attributeStart = 0;
    uint16_t attributeSize = 0;
    uint16_t attributeCount = 0;
    if (!pool_.present() || chunk.headerSize < fmt::kNodeHeaderSize ||
        !ext.u32(fmt::kElementName, name) ||
        !ext.u16(fmt::kElementAttributeStart, attributeStart) ||
        !ext.u16(fmt::kElementAttributeSize, attributeSize) ||
        !ext.u16(fmt::kElementAttributeCount, attributeCount)) {
      return kManifestMalformed;
    }
    if (!pool_.has(name)) return kManifestMalformed;
    if (!pool_.equals(name, "manifest")) return kManifestNoPackage;
    const size_t first = size_t{chunk.headerSize} + attributeStart;
    if (attributeSize < fmt::kAttributeSize || first > in.size() ||
        attributeCount > (in.size() - first) / attributeSize) {
      return kManifestMalformed;
    }
    bool havePackage = false;
    for (size_t i = 0; i < attributeCount; ++i) {
      Attribute attribute;
      if (!readAttribute(in, first + i * attributeSize, attribute) || !pool_.has(attribute.name)) {
        return kManifestMalformed;
      }
      if (!havePackage && attribute.ns == fmt::kNoString &&
          pool_.equals(attribute.name, "package")) {
        if (!stringValue(attribute, out.packageName)) return kManifestMalformed;
        havePackage = true;
      } else if (!out.hasVersionCode && isVersionCode(attribute)) {
        if (!intValue(attribute, out.versionCode)) return kManifestMalformed;
        out.hasVersionCode = true;
      }
    }
    return havePackage && !out.packageName.empty() ? kManifestOk : kManifestNoPackage;
  }

  // With a resource map, attributes are told by their resource id (what the platform reads);
  // without one, only the name is left.
  bool isVersionCode(const Attribute& attribute) const {
    if (!haveMap_) return pool_.equals(attribute.name, "versionCode");
    uint32_t id = 0;
    return attribute.name < map_.size() / fmt::kResourceIdSize &&
           map_.u32(size_t{attribute.name} * fmt::kResourceIdSize, id) &&
           id == kVersionCodeResourceId;
  }

  bool stringValue(const Attribute& attribute, std::string& out) const {
    if (attribute.dataType == fmt::kTypeString) return pool_.at(attribute.data, out);
    return attribute.rawValue != fmt::kNoString && pool_.at(attribute.rawValue, out);
  }

  bool intValue(const Attribute& attribute, int32_t& out) const {
    if (attribute.dataType == fmt::kTypeIntDec || attribute.dataType == fmt::kTypeIntHex) {
      out = static_cast<int32_t>(attribute.data);
      return true;
    }
    std::string text;
    return stringValue(attribute, text) && parseDigits(text, out);
  }

  StringPool pool_;
  bool haveMap_ = false;
  LeReader map_{{}};
};

}  // namespace

int readManifest(std::span<const uint8_t> xml, ManifestInfo& out) {
  out = ManifestInfo{};
  LeReader in(xml);
  uint16_t type = 0;
  if (!in.u16(fmt::kChunkType, type) || type != fmt::kXmlType) return kManifestNotBinaryXml;
  Chunk document;
  if (!readChunk(in, 0, document)) return kManifestMalformed;
  ManifestReader reader;
  const int result = reader.read(document, out);
  if (result != kManifestOk) out = ManifestInfo{};
  return result;
}

}  // namespace kiln
