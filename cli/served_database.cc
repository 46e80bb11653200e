#include "cli/served_database.h"

#include "cli/publish_commands.h"

#include <sys/stat.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <ctime>
#include <thread>
#include <utility>

namespace kiln {

ServedDatabase::ServedDatabase(std::string path, amscan::Options options, TrustedKeys trusted)
    : path_(std::move(path)), options_(std::move(options)), trusted_(std::move(trusted)) {}

std::string ServedDatabase::failureText(const amscan::Status& status) const {
  if (status.code() == amscan::Status::Code::kSignatureRefused) {
    const std::string refusal = describeSignatureRefusal(path_, trusted_);
    if (!refusal.empty()) return refusal;
  }
  return status.toString();
}

amscan::Status ServedDatabase::load(bool reload) {
  // Taken before the file is opened: a file replaced meanwhile then differs and loads again.
  const std::string identity = fileIdentity();
  {
    MutexLock lock(&mutex_);
    attempted_ = identity;
  }
  std::unique_ptr<amscan::Scanner> fresh;
  amscan::Status status = amscan::Scanner::open(path_, options_, &fresh);
  const std::string failure = status.ok() ? std::string() : failureText(status);
  const std::string date = modificationDate();
  struct stat info {};
  const int64_t modified = ::stat(path_.c_str(), &info) == 0 ? info.st_mtime : 0;
  std::shared_ptr<const amscan::Scanner> previous;
  {
    MutexLock lock(&mutex_);
    if (!status.ok()) {
      if (reload) ++reloads_.failed;
      reloads_.lastFailure = failure;
      return status;
    }
    if (reload) ++reloads_.done;
    previous = std::move(current_);
    current_ = std::shared_ptr<const amscan::Scanner>(std::move(fresh));
    loadedAt_ = date;
    modifiedAt_ = modified;
  }
  retire(std::move(previous));
  return status;
}

// The database replaced is freed here, not by whichever scan ends last on it (nor under the lock
// every scan takes), and the memory it held goes back to the kernel: the allocator would keep
// most of it, so that the next reload would build its index on top of it.
void ServedDatabase::retire(std::shared_ptr<const amscan::Scanner> previous) {
  if (previous == nullptr) return;
  constexpr auto kMostWait = std::chrono::seconds(30);
  const auto until = std::chrono::steady_clock::now() + kMostWait;
  while (previous.use_count() > 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  previous.reset();
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

std::shared_ptr<const amscan::Scanner> ServedDatabase::current() const {
  MutexLock lock(&mutex_);
  return current_;
}

std::string ServedDatabase::version() const {
  MutexLock lock(&mutex_);
  return std::to_string(current_->dataVersion()) + "/" + loadedAt_;
}

bool ServedDatabase::changed() const {
  const std::string identity = fileIdentity();
  MutexLock lock(&mutex_);
  return !identity.empty() && identity != attempted_;
}

int64_t ServedDatabase::modifiedAt() const {
  MutexLock lock(&mutex_);
  return modifiedAt_;
}

ServedDatabase::Reloads ServedDatabase::reloads() const {
  MutexLock lock(&mutex_);
  return reloads_;
}

std::string ServedDatabase::fileIdentity() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return "";
  return std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" +
         std::to_string(info.st_size) + ":" + std::to_string(info.st_mtim.tv_sec) + "." +
         std::to_string(info.st_mtim.tv_nsec);
}

std::string ServedDatabase::modificationDate() const {
  struct stat info {};
  if (::stat(path_.c_str(), &info) != 0) return "unknown";
  std::tm utc{};
  ::gmtime_r(&info.st_mtime, &utc);
  char text[40];
  std::strftime(text, sizeof text, "%a %b %e %H:%M:%S %Y", &utc);
  return text;
}

}  // namespace kiln
