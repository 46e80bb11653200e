// HandleTable: the process-wide registry that turns a Scanner into the int handle the managed
// class keeps, and the handle back into the Scanner.
//
// A handle is a positive key, never 0, not given out again while the table has keys left to try
// (it counts up and wraps past INT32_MAX). A pointer is not stored in the Java int, because on a
// 64-bit process it would not fit and because an unknown or deleted handle must be refused rather
// than followed. Thread-safe: lookups take a shared lock only long enough to copy the shared_ptr,
// so scans on one scanner run in parallel; a scanner removed while a scan holds it lives until
// that scan ends.
#ifndef AMSCAN_JNI_HANDLE_TABLE_H_
#define AMSCAN_JNI_HANDLE_TABLE_H_

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "engine/scanner.h"

#include <cstdint>
#include <memory>
#include <unordered_map>

namespace kiln {

inline constexpr int32_t kNoHandle = 0;

class HandleTable {
 public:
  HandleTable() = default;
  HandleTable(const HandleTable&) = delete;
  HandleTable& operator=(const HandleTable&) = delete;

  // Registers `scanner` and returns its new handle; kNoHandle when `scanner` is null or every key
  // is taken.
  int32_t add(std::shared_ptr<Scanner> scanner) AMSCAN_EXCLUDES(mutex_);
  // The scanner of `handle`; null when the handle is unknown or was removed.
  std::shared_ptr<Scanner> find(int32_t handle) const AMSCAN_EXCLUDES(mutex_);
  // Puts `scanner` in the place of the one `handle` names. False, nothing changed, when the
  // handle is unknown or `scanner` is null.
  bool replace(int32_t handle, std::shared_ptr<Scanner> scanner) AMSCAN_EXCLUDES(mutex_);
  // Forgets `handle`; returns the scanner it named (null when unknown), which the caller drops.
  std::shared_ptr<Scanner> remove(int32_t handle) AMSCAN_EXCLUDES(mutex_);

  // The table the entry points share.
  static HandleTable& process();

 private:
  mutable SharedMutex mutex_;
  std::unordered_map<int32_t, std::shared_ptr<Scanner>> scanners_ AMSCAN_GUARDED_BY(mutex_);
  int32_t next_ AMSCAN_GUARDED_BY(mutex_) = 1;
};

}  // namespace kiln

#endif  // AMSCAN_JNI_HANDLE_TABLE_H_
