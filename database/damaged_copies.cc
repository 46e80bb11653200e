#include "database/damaged_copies.h"

#include "database/amf_database.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string_view>

namespace kiln {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDamagedInfix = ".damaged.";
// Names already taken by a copy made at the same moment by hand are skipped, a few times.
constexpr int kNameAttempts = 16;
// More digits than any number a copy could get; longer suffixes are not copies of ours.
constexpr size_t kMaxDigits = 19;

fs::path directoryOf(const std::string& path) {
  const fs::path parent = fs::path(path).parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// n for "<base>.damaged.<n>", or false when `name` is no copy of `base`.
bool copyNumber(std::string_view name, std::string_view base, uint64_t& n) {
  if (name.size() <= base.size() + kDamagedInfix.size() || !name.starts_with(base)) return false;
  name.remove_prefix(base.size());
  if (!name.starts_with(kDamagedInfix)) return false;
  name.remove_prefix(kDamagedInfix.size());
  if (name.size() > kMaxDigits) return false;
  n = 0;
  for (const char c : name) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

std::string copyName(const std::string& path, uint64_t n) {
  return path + std::string(kDamagedInfix) + std::to_string(n);
}

}  // namespace

std::vector<uint64_t> damagedCopyNumbers(const std::string& path) {
  const std::string base = fs::path(path).filename().string();
  std::vector<uint64_t> numbers;
  std::error_code error;
  for (fs::directory_iterator it(directoryOf(path), error), end; !error && it != end;
       it.increment(error)) {
    uint64_t n = 0;
    if (copyNumber(it->path().filename().string(), base, n)) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  return numbers;
}

int keepDamagedCopy(const std::string& path, uint32_t keep, std::string* copy) {
  std::vector<uint64_t> numbers = damagedCopyNumbers(path);
  uint64_t next = numbers.empty() ? 1 : numbers.back() + 1;
  std::string name;
  for (int attempt = 0;; ++attempt, ++next) {
    if (attempt == kNameAttempts) return kDbFailed;
    name = copyName(path, next);
    // link never replaces an existing name.
    if (::link(path.c_str(), name.c_str()) == 0) break;
    if (errno != EEXIST) return kDbFailed;
  }
  numbers.push_back(next);
  std::sort(numbers.begin(), numbers.end());
  const size_t kept = std::max<uint32_t>(keep, 1);
  for (size_t i = 0; i + kept < numbers.size(); ++i) ::unlink(copyName(path, numbers[i]).c_str());
  if (copy != nullptr) *copy = name;
  return kDbOk;
}

}  // namespace kiln
