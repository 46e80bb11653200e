// Functions over database files that need no Scanner: the header read, the full check of a file,
// and writing one. They keep no state; any number of threads may call them at once (writers of
// one file take its lock).
#ifndef AMSCAN_DATABASE_H_
#define AMSCAN_DATABASE_H_

#include "amscan/export.h"
#include "amscan/options.h"
#include "amscan/status.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace amscan {

// The 28-byte header of a database file.
struct DatabaseHeader {
  int32_t formatVersion = 0;  // 3 for the files this library writes and reads
  int32_t dataVersion = 0;    // the version of the records, raised by each update
};

// Reads the header of the file at `path` into *header (written only on success). Returns
// kCannotOpen when the file cannot be opened; kNotADatabase when it holds fewer than 28 bytes;
// kInvalidArgument for a null `header`. The body is not read: a header read says nothing of
// whether the records load.
AMSCAN_EXPORT Status readDatabaseHeader(const std::string& path, DatabaseHeader* header);

// What verifyDatabase found in a file that loads.
struct DatabaseSummary {
  DatabaseHeader header;
  size_t recordCount = 0;
};

// Loads the whole file at `path` as Scanner::open does (the pass phrase and trusted keys of
// `options`) and fills *summary. The same failures as Scanner::open.
AMSCAN_EXPORT Status verifyDatabase(const std::string& path, const Options& options,
                                    DatabaseSummary* summary);

// One feature (rule) of a record in the server's text form: a type and pieces separated by '|'.
//   1001 package names, 1002 certificate MD5s, 1003 package sizes, 1004 class-name prefixes,
//   1005 class-name suffixes, 1006 a zip entry "name|size|crc" (size "*": any), 1007 constant
//   strings ("\|" for a '|' inside one), 1008 version ranges "low-high", 1009
//   "minCount|suffix|...". A record matches a package when every one of its features holds.
struct RecordFeature {
  int32_t type = 0;
  std::string text;
};

// One record of a database as written: what a scan that reports it gives (ScanResult's fields of
// the same names), its priority among records of category 3, and its features.
struct DatabaseRecord {
  int32_t recordId = 0;
  int32_t category = 0;
  int32_t priority = 0;
  std::string name;
  std::string description;
  std::string label;
  std::string advice;
  int32_t reportedNumber = 0;
  std::vector<RecordFeature> features;
  bool remove = false;  // for updateDatabase: remove the record with recordId instead
};

// Writes a new database at `path` holding `records` (those with `remove` set are left out),
// enciphered with the pass phrase of `options`, its header carrying `dataVersion`. The file is
// written beside and renamed into place; the other options are not used (a writer does not sign:
// signing is the publisher tool's). kAlreadyExists when `path` exists; kInvalidArgument, with
// nothing written, for a feature of an unknown type or a text that gives no rule;
// kCannotOpen when the file cannot be created; kIoError for a failed write, or when another
// writer holds the database's lock for longer than 30 seconds.
AMSCAN_EXPORT Status createDatabase(const std::string& path, const Options& options,
                                    const std::vector<DatabaseRecord>& records,
                                    int32_t dataVersion);

// Applies `records` in order to the database at `path`, which must load with `options` (the same
// failures as Scanner::open otherwise, and the file is left alone): each replaces the record with
// its recordId, or is appended, or (with `remove`) removes it. The header then carries
// `dataVersion`. Writers of one file in several processes exclude each other through
// "<path>.lock". A "<path>.sig" beside the file no longer matches it afterwards. The failures of
// createDatabase otherwise (but for kAlreadyExists).
AMSCAN_EXPORT Status updateDatabase(const std::string& path, const Options& options,
                                    const std::vector<DatabaseRecord>& records,
                                    int32_t dataVersion);

}  // namespace amscan

#endif  // AMSCAN_DATABASE_H_
