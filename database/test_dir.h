// Test helpers: a private temporary directory removed with its contents, and whole-file reads
// and writes. For tests only; one TestDir per test.
#ifndef AMSCAN_DATABASE_TEST_DIR_H_
#define AMSCAN_DATABASE_TEST_DIR_H_

#include <string>
#include <string_view>
#include <vector>

namespace kiln::testing {

class TestDir {
 public:
  // Creates a fresh directory under $TMPDIR (or /tmp); aborts the test binary when it cannot.
  TestDir();
  ~TestDir();
  TestDir(const TestDir&) = delete;
  TestDir& operator=(const TestDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }
  // Names of the entries of the directory, sorted.
  std::vector<std::string> entries() const;

 private:
  std::string path_;
};

void writeFile(const std::string& path, std::string_view bytes);
// The whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace kiln::testing

#endif  // AMSCAN_DATABASE_TEST_DIR_H_
