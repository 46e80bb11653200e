// The DEX reader over arbitrary bytes, with each set of parse flags. When an image parses, every
// string, type descriptor and class descriptor is read (and a few indices past the tables), each
// view must lie inside the image, and the package's class-name and string lists are formed from
// them as the scan forms them.
#include "apk/apk_file.h"
#include "apk/dex_file.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace kiln {
namespace {

void checkView(const DexFile& dex, std::string_view view, const char* what) {
  if (!view.empty()) fuzz::check(fuzz::inside(dex.image(), view.data(), view.size()), what);
}

void readTables(const DexFile& dex, std::span<const uint8_t> buffer) {
  fuzz::check(fuzz::inside(buffer, dex.image().data(), dex.image().size()), "image outside input");
  size_t total = 0;
  for (uint32_t i = 0; i < dex.stringCount(); ++i) {
    const std::string_view s = dex.stringAt(i);
    checkView(dex, s, "string outside image");
    total += s.size();
  }
  for (uint32_t i = 0; i < dex.typeCount(); ++i) {
    checkView(dex, dex.typeDescriptor(i), "type descriptor outside image");
  }
  for (uint32_t i = 0; i < dex.classCount(); ++i) {
    const std::string_view descriptor = dex.classDescriptor(i);
    checkView(dex, descriptor, "class descriptor outside image");
    (void)dottedClassName(descriptor);
  }
  for (uint32_t past : {0u, 1u, 0x7FFFFFFFu}) {
    fuzz::check(dex.stringAt(dex.stringCount() + past).empty(), "string past the table");
    fuzz::check(dex.typeDescriptor(dex.typeCount() + past).empty(), "type past the table");
    fuzz::check(dex.classDescriptor(dex.classCount() + past).empty(), "class past the table");
  }
  (void)total;
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  const std::span<const uint8_t> buffer(data, size);
  (void)DexFile::versionOf(buffer);
  for (uint32_t flags : {0u, kDexAnyFileSize, kDexAnyFileSize | kDexLaterVersions}) {
    DexFile dex;
    const int result = dex.parse(buffer, flags);
    fuzz::check(result == kDexOk || result == kDexInvalid, "parse result");
    fuzz::check((result == kDexOk) == dex.valid(), "valid() disagrees with parse");
    if (result == kDexOk) readTables(dex, buffer);
  }
  return 0;
}
