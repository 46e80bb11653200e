// The copies of damaged databases an update sets aside before it replaces them.
//
// An update that finds a database which does not decipher or decode (damaged, or enciphered with
// another pass phrase) starts from no records; the bytes it replaces stay on disk as
// "<db>.damaged.<n>", n one more than the largest number kept, so that a second such update never
// overwrites the first one's copy. At most a bounded number are kept, the oldest removed first.
// A copy is a second name of the damaged file (a hard link), not a second file.
//
// The caller holds the database's lock (DatabaseLock); nothing here coordinates processes.
#ifndef AMSCAN_DATABASE_DAMAGED_COPIES_H_
#define AMSCAN_DATABASE_DAMAGED_COPIES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kiln {

// The numbers n of the files "<path>.damaged.<n>" beside `path`, ascending.
std::vector<uint64_t> damagedCopyNumbers(const std::string& path);

// Sets `path` aside as "<path>.damaged.<n>" (never replacing a file of that name), then removes
// the lowest-numbered copies while more than `keep` (at least 1 is kept) remain. kDbOk with
// `copy` (if given) set to the new name; kDbFailed when no name could be made, nothing removed.
int keepDamagedCopy(const std::string& path, uint32_t keep, std::string* copy = nullptr);

}  // namespace kiln

#endif  // AMSCAN_DATABASE_DAMAGED_COPIES_H_
