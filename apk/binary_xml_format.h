// On-disk layout of the parts of Android's binary XML (a package's AndroidManifest.xml) the reader
// uses: the chunk header every chunk starts with, the string pool, the resource map, and the start
// element with its attributes (ResourceTypes.h in the platform's public headers names them
// ResChunk_header, ResStringPool_header, ResXMLTree_node, ResXMLTree_attrExt,
// ResXMLTree_attribute and Res_value). Offsets in bytes from the start of each structure; all
// numbers are little-endian. Private to apk/.
#ifndef AMSCAN_APK_BINARY_XML_FORMAT_H_
#define AMSCAN_APK_BINARY_XML_FORMAT_H_

#include <cstddef>
#include <cstdint>

namespace kiln::binary_xml_format {

// Chunk types. Node chunks (start and end of namespaces and elements, text) lie in
// [kFirstNodeType, kLastNodeType].
inline constexpr uint16_t kStringPoolType = 0x0001;
inline constexpr uint16_t kXmlType = 0x0003;
inline constexpr uint16_t kFirstNodeType = 0x0100;
inline constexpr uint16_t kStartElementType = 0x0102;
inline constexpr uint16_t kLastNodeType = 0x017f;
inline constexpr uint16_t kResourceMapType = 0x0180;

// Chunk header: u16 type, u16 header size, u32 size of the whole chunk, header included.
inline constexpr size_t kChunkType = 0;
inline constexpr size_t kChunkHeaderSizeField = 2;
inline constexpr size_t kChunkSize = 4;
inline constexpr size_t kChunkHeaderSize = 8;
static_assert(kChunkSize + 4 == kChunkHeaderSize);

// String pool header: the chunk header, then u32 string count, style count, flags, start of the
// string data and start of the style data (both from the chunk's start). A u32 offset per string
// follows the header, each from the start of the string data.
inline constexpr size_t kPoolStringCount = 8;
inline constexpr size_t kPoolStyleCount = 12;
inline constexpr size_t kPoolFlags = 16;
inline constexpr size_t kPoolStringsStart = 20;
inline constexpr size_t kPoolStylesStart = 24;
inline constexpr size_t kStringPoolHeaderSize = 28;
inline constexpr size_t kPoolOffsetSize = 4;
static_assert(kPoolStylesStart + 4 == kStringPoolHeaderSize);
static_assert(kPoolOffsetSize == sizeof(uint32_t));

inline constexpr uint32_t kUtf8Flag = 1u << 8;
// A string's length, in one unit (a byte in a UTF-8 pool, a u16 in a UTF-16 one), or in two when
// this bit of the first unit is set: a UTF-8 pool stores its strings' UTF-16 length, then their
// byte length, each so; a UTF-16 pool one length in units.
// The other bits of the first unit are the high part of a two-unit length.
inline constexpr uint8_t kUtf8LongLength = 0x80;
inline constexpr uint8_t kUtf8LengthBits = 0x7f;
inline constexpr uint16_t kUtf16LongLength = 0x8000;
inline constexpr uint16_t kUtf16LengthBits = 0x7fff;
static_assert((kUtf8LongLength | kUtf8LengthBits) == 0xff);
static_assert((kUtf16LongLength | kUtf16LengthBits) == 0xffff);

// Resource map: after its header, one u32 resource id per string of the pool, from string 0 on.
inline constexpr size_t kResourceIdSize = 4;
static_assert(kResourceIdSize == sizeof(uint32_t));

// Node header: the chunk header, then u32 line number and u32 comment (a string index).
inline constexpr size_t kNodeLineNumber = 8;
inline constexpr size_t kNodeComment = 12;
inline constexpr size_t kNodeHeaderSize = 16;
static_assert(kNodeComment + 4 == kNodeHeaderSize);

// Start element, after the node header: u32 namespace and name (string indices), u16 offset of the
// first attribute (from here), u16 size of an attribute, u16 attribute count, then u16 indices of
// the id, class and style attributes.
inline constexpr size_t kElementNamespace = 0;
inline constexpr size_t kElementName = 4;
inline constexpr size_t kElementAttributeStart = 8;
inline constexpr size_t kElementAttributeSize = 10;
inline constexpr size_t kElementAttributeCount = 12;
inline constexpr size_t kElementIdIndex = 14;
inline constexpr size_t kElementClassIndex = 16;
inline constexpr size_t kElementStyleIndex = 18;
inline constexpr size_t kElementExtSize = 20;
static_assert(kElementStyleIndex + 2 == kElementExtSize);

// Attribute: u32 namespace, name and raw value (string indices), then the typed value: u16 size,
// u8 zero, u8 data type, u32 data.
inline constexpr size_t kAttributeNamespace = 0;
inline constexpr size_t kAttributeName = 4;
inline constexpr size_t kAttributeRawValue = 8;
inline constexpr size_t kAttributeValueSize = 12;
inline constexpr size_t kAttributeValueZero = 14;
inline constexpr size_t kAttributeDataType = 15;
inline constexpr size_t kAttributeData = 16;
inline constexpr size_t kAttributeSize = 20;
static_assert(kAttributeData + 4 == kAttributeSize);

// A string index that names no string.
inline constexpr uint32_t kNoString = 0xffffffffu;

// Data types of a typed value the reader takes.
inline constexpr uint8_t kTypeString = 0x03;
inline constexpr uint8_t kTypeIntDec = 0x10;
inline constexpr uint8_t kTypeIntHex = 0x11;

}  // namespace kiln::binary_xml_format

#endif  // AMSCAN_APK_BINARY_XML_FORMAT_H_
