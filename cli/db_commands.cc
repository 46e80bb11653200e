#include "cli/db_commands.h"

#include "base/hex.h"
#include "cli/exit_status.h"
#include "cli/output_text.h"
#include "cli/rule_check.h"
#include "cli/rule_file.h"
#include "cli/rule_file_reader.h"
#include "cli/scan_output.h"
#include "database/amf_database.h"
#include "database/malware_update.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

namespace kiln {
namespace {

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// The first four bytes, or fewer when the file is shorter; false when it cannot be opened.
bool readMagic(const std::string& path, std::string& magic, std::string& problem) {
  FilePtr file(std::fopen(path.c_str(), "rb"));
  if (!file) {
    problem = std::strerror(errno);
    return false;
  }
  std::array<char, 4> bytes{};
  magic.assign(bytes.data(), std::fread(bytes.data(), 1, bytes.size(), file.get()));
  return true;
}

bool loadOrSay(const std::string& path, std::string_view passphrase, AmfDatabase& db,
               std::ostream& err) {
  db.path = path;
  const DbLoadResult result = loadDatabase(db, passphrase);
  if (!result.ok()) err << "amscan: " << describeLoadFailure(path, result) << "\n";
  return result.ok();
}

}  // namespace

std::string describeLoadFailure(const std::string& path, const DbLoadResult& result) {
  const auto because = [&result](const char* otherwise) -> std::string {
    return result.systemError() != 0 ? std::strerror(result.systemError()) : otherwise;
  };
  struct stat status {};
  if (result.error() != DbLoadError::kCannotOpen && ::stat(path.c_str(), &status) == 0 &&
      status.st_size == 0) {
    return path + " is not a database: empty file";
  }
  switch (result.error()) {
    case DbLoadError::kNone:
      return path + " loads";
    case DbLoadError::kCannotOpen:
      return "cannot open " + path + ": " + because("cannot be opened");
    case DbLoadError::kReadFailed:
      return "cannot read " + path + ": " + because("it ended while being read");
    case DbLoadError::kNotRegularFile:
      return path + " is not a database: not a regular file";
    case DbLoadError::kNoMemory:
      return "cannot load " + path + ": not enough memory";
    case DbLoadError::kNotADatabase:
      return path + " is not a database (no \"amf\" header, and the body does not decode)";
    case DbLoadError::kNoBody:
      return path + " is not a database: it holds no body after the 28-byte header";
    case DbLoadError::kTooLarge:
      return path + " is not a database: its body is larger than a database body can be";
    case DbLoadError::kSignatureRefused:
      return path + " is refused by its signature file";
    case DbLoadError::kDoesNotDecipher:
    case DbLoadError::kBodyDoesNotDecode:
      // A wrong pass phrase mostly fails the length check of the cipher, and otherwise gives a
      // body that does not decode: the two read alike to a person.
      return path + " does not decipher: wrong pass phrase or damaged file";
  }
  return path + " does not load";
}

int runDbInfo(const std::string& path, std::string_view passphrase, std::ostream& out,
              std::ostream& err) {
  std::string magic;
  std::string problem;
  if (!readMagic(path, magic, problem)) {
    err << "amscan: cannot open " << path << ": " << problem << "\n";
    return kExitError;
  }
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  if (readAmfHeader(path, dataVersion, formatVersion) != kDbOk) {
    err << "amscan: " << path << " is not a database: "
        << (magic.empty() ? "empty file" : "shorter than the 28-byte header") << "\n";
    return kExitError;
  }
  const bool magicOk = magic == std::string("amf\0", 4);
  AmfDatabase db;
  db.path = path;
  const DbLoadResult loaded = loadDatabase(db, passphrase);
  if (!loaded.ok() && !magicOk) {
    err << "amscan: " << describeLoadFailure(path, loaded) << "\n";
    return kExitError;
  }
  out << "file: " << path << "\n";
  out << "magic: \"" << printableAscii(magic) << "\"" << (magicOk ? "" : " (not \"amf\\x00\")")
      << "\n";
  out << "format version: " << formatVersion << "\n";
  out << "data version: " << dataVersion << "\n";
  if (!loaded.ok()) {
    out << "records: unknown\n";
    out << "body: does not decipher and decode with the configured pass phrase\n";
    err << "amscan: " << describeLoadFailure(path, loaded) << "\n";
    return kExitError;
  }
  out << "records: " << db.records.size() << "\n";
  out << "body: deciphers and decodes with the configured pass phrase\n";
  return kExitClean;
}

int runDbDump(const std::string& path, std::string_view passphrase, OutputFormat format,
              std::ostream& out, std::ostream& err) {
  int32_t dataVersion = 0;
  int32_t formatVersion = 0;
  AmfDatabase db;
  if (!loadOrSay(path, passphrase, db, err)) return kExitError;
  if (readAmfHeader(path, dataVersion, formatVersion) != kDbOk) {
    err << "amscan: cannot read the header of " << path << "\n";
    return kExitError;
  }
  makeOutputFormatter(format)->database(db, dataVersion, formatVersion, out);
  return kExitClean;
}

bool checkRules(const std::string& rulesPath, const RuleFile& rules, bool strict,
                std::ostream& err) {
  const RuleWarnings warnings = checkRuleFile(rules, kShownWarningsPerKind);
  const char* level = strict ? ": error: " : ": warning: ";
  for (const RuleWarning& w : warnings.shown) {
    err << "amscan: " << rulesPath << level << describeWarning(w) << "\n";
  }
  for (const auto& [code, count] : warnings.counts) {
    if (count <= kShownWarningsPerKind) continue;
    err << "amscan: " << rulesPath << level << "and " << count - kShownWarningsPerKind
        << " more warnings of one kind: " << warningKindName(code) << "\n";
  }
  const uint64_t total = warnings.total();
  if (strict && total != 0) {
    err << "amscan: " << rulesPath << ": " << total << (total == 1 ? " rule" : " rules")
        << " cannot match as written (--strict); nothing was changed\n";
    return false;
  }
  return true;
}

namespace {

std::string idList(const std::vector<int32_t>& ids) {
  std::string text;
  for (int32_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
  return text;
}

// What applying `rules` to `current` adds, replaces and deletes, in the order of the file; warns
// of deletes of absent ids and of a data version lower than the database's. Another process may
// update the file between this look and the locked update; the lines then tell what this file
// asked for against the database as it was read.
std::string describeChanges(const AmfDatabase& current, int32_t currentVersion,
                            const RuleFile& rules, const std::string& rulesPath,
                            std::ostream& err) {
  std::set<int32_t> ids;
  for (const MalwareRecord& record : current.records) ids.insert(record.id);
  std::vector<int32_t> added, replaced, deleted;
  for (const VirusInfo& info : rules.records) {
    if (info.action == kActionAddOrReplace) {
      (ids.insert(info.id).second ? added : replaced).push_back(info.id);
    } else if (info.action == kActionDelete) {
      if (ids.erase(info.id) != 0) {
        deleted.push_back(info.id);
      } else {
        err << "amscan: " << rulesPath << ": warning: delete of id " << info.id
            << ": the database holds no such record\n";
      }
    }
  }
  if (rules.dataVersion < currentVersion) {
    err << "amscan: " << rulesPath << ": warning: data version " << rules.dataVersion
        << " is lower than the database's " << currentVersion << "\n";
  }
  std::string text;
  const auto part = [&text](const char* verb, const std::vector<int32_t>& list) {
    if (list.empty()) return;
    text += (text.empty() ? "" : ", ") + std::string(verb) + " " + std::to_string(list.size()) +
            (list.size() == 1 ? " (id " : " (ids ") + idList(list) + ")";
  };
  part("added", added);
  part("replaced", replaced);
  part("deleted", deleted);
  return text.empty() ? "no record changed" : text;
}

}  // namespace

int runDbApply(const std::string& path, const std::string& rulesPath, bool create, bool strict,
               std::string_view passphrase, const UpdateOptions& update, std::ostream& out,
               std::ostream& err) {
  RuleFile rules;
  if (!readRuleFile(rulesPath, update.limits, rules, err)) return kExitError;
  if (create && fileExists(path)) {
    err << "amscan: " << path << " exists already; use `amscan db update` to change it\n";
    return kExitError;
  }
  if (!checkRules(rulesPath, rules, strict, err)) return kExitError;
  AmfDatabase current;
  int32_t currentVersion = INT32_MIN;
  if (!create) {
    // The update path starts afresh from a file it cannot load; a person who mistyped the pass
    // phrase wants to be told instead.
    if (!loadOrSay(path, passphrase, current, err)) return kExitError;
    int32_t formatVersion = 0;
    if (readAmfHeader(path, currentVersion, formatVersion) != kDbOk) currentVersion = INT32_MIN;
  }
  const std::string changes = describeChanges(current, currentVersion, rules, rulesPath, err);
  VirusServerInfo server;
  server.dataVersion = rules.dataVersion;
  std::string problem;
  const int saved = updateDatabaseFile(path, server, rules.records, passphrase, TrustedKeys{}, {},
                                       update, &problem);
  if (saved != kDbOk) {
    if (problem.empty()) {
      problem = saved == kDbCannotOpen ? "the file cannot be created" : "the save failed";
    }
    err << "amscan: cannot write " << path << ": " << problem << "\n";
    return kExitError;
  }
  AmfDatabase written;
  if (!loadOrSay(path, passphrase, written, err)) return kExitError;
  out << path << ": " << changes << "; " << written.records.size()
      << (written.records.size() == 1 ? " record" : " records") << ", data version "
      << rules.dataVersion << "\n";
  return kExitClean;
}

}  // namespace kiln
