// The zip reader over arbitrary archive bytes, held in a memory file. When the archive opens:
// every slot's name is looked up again, the prefix/infix search the signature lookup uses is run,
// and every entry whose information reads is extracted into a heap buffer of exactly its recorded
// size, as stored-or-inflated and with unknown methods taken as stored.
#include "apk/zip_reader.h"
#include "tools/fixtures/test_files.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace kiln {
namespace {

void extractEntry(const ZipReader& zip, ZipEntryHandle handle) {
  uint16_t method = 0;
  uint32_t uncompressed = 0, compressed = 0, dataOffset = 0, crc = 0;
  if (!zip.getEntryInfo(handle, &method, &uncompressed, &compressed, &dataOffset, &crc)) return;
  fuzz::check(dataOffset < zip.file().size(), "entry data starts outside the archive");
  if (uncompressed > fuzz::kMaxExtractBytes) return;
  auto buffer = std::make_unique<uint8_t[]>(uncompressed);
  const std::span<uint8_t> out(buffer.get(), uncompressed);
  for (bool unknownAsStored : {false, true}) {
    const int n = zip.extractToMemory(handle, out, unknownAsStored);
    fuzz::check(n == -1 || static_cast<uint32_t>(n) == uncompressed, "extracted length");
  }
  if (uncompressed > 0) {
    // A buffer one byte short must be refused, never overrun.
    fuzz::check(zip.extractToMemory(handle, out.first(uncompressed - 1)) == -1,
                "extraction into a short buffer");
  }
}

void walk(const ZipReader& zip) {
  fuzz::check(zip.hashSize() > zip.entryCount() && zip.entryCount() > 0, "table size");
  for (int32_t slot = 0; slot < zip.hashSize(); ++slot) {
    const ZipEntryHandle handle = kZipHandleBase + slot;
    const std::string_view name = zip.entryName(handle);
    if (name.empty()) continue;
    fuzz::check(name.size() < zip.file().size(), "entry name longer than the archive");
    const ZipEntryHandle found = zip.findEntry(name);
    // A NUL inside the name ends the lookup early, so only names without one must be found.
    if (name.find('\0') == std::string_view::npos) {
      fuzz::check(found != kNoZipEntry && zip.entryName(found) == name, "name not found again");
    }
    extractEntry(zip, handle);
  }
  for (ZipEntryHandle bad : {0, kZipHandleBase - 1, kZipHandleBase + zip.hashSize(), -1}) {
    fuzz::check(zip.entryName(bad).empty(), "bad handle gives a name");
    fuzz::check(!zip.getEntryInfo(bad, nullptr, nullptr, nullptr, nullptr, nullptr),
                "bad handle gives information");
  }
  (void)zip.findEntryByPrefixAndInfix("META-INF/", ".RSA");
  (void)zip.findEntry("classes.dex");
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int fd = kiln::fixtures::memoryFileEndingOnPage({data, size});
  if (fd < 0) return 0;
  kiln::ZipReader zip;
  if (zip.openFd(fd) == kiln::kZipOk) {
    kiln::fuzz::check(zip.file().size() == size, "archive size");
    kiln::walk(zip);
  }
  return 0;
}
