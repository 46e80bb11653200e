// A program that uses the installed libamscan as any user would: only <amscan/...> and the
// library. It scans two packages and checks the verdicts.
//
//   amscan_consumer DATABASE DETECTED.apk CLEAN.apk
//
// Exit status 0 when the first is detected as record 42 and the second is clean.
#include <amscan/amscan.h>

#include <cstdio>
#include <memory>
#include <string>

namespace {

bool scan(const amscan::Scanner& scanner, const char* path, amscan::ScanResult* result) {
  const amscan::Status status = scanner.scanPath(path, amscan::ScanFlags{}, result);
  if (!status.ok()) {
    std::fprintf(stderr, "%s: %s\n", path, status.toString().c_str());
    return false;
  }
  std::printf("%s: %s%s (complete: %s)\n", path, result->detected() ? "detected " : "clean",
              result->name().c_str(), result->complete() ? "yes" : "no");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: amscan_consumer DATABASE DETECTED.apk CLEAN.apk\n");
    return 2;
  }
  std::unique_ptr<amscan::Scanner> scanner;
  const amscan::Status opened = amscan::Scanner::open(argv[1], amscan::Options{}, &scanner);
  if (!opened.ok()) {
    std::fprintf(stderr, "%s\n", opened.toString().c_str());
    return 1;
  }
  amscan::ScanResult detected;
  amscan::ScanResult clean;
  if (!scan(*scanner, argv[2], &detected) || !scan(*scanner, argv[3], &clean)) return 1;
  const bool right =
      detected.detected() && detected.recordId() == 42 && !clean.detected() && clean.complete();
  return right ? 0 : 1;
}
