/*
 * Checks DatabaseWriter against the decoded update path, which serves as the reference. The first
 * test runs each update through applyMalwareUpdate and encodeDatabaseBody, then through a writer,
 * and compares plain bodies and change counts. Its cases reach both ways finish can go: ids
 * already ascending stay where they were encoded, anything else is sorted and copied. The second
 * test compares saved files byte for byte and then loads the writer's file back.
 */
#include "database/database_writer.h"

#include "database/malware_update.h"
#include "database/passphrase.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

// The name goes into both name1 and a feature, so two records of one id still encode differently
// and a replacement that keeps the wrong one shows in the body.
VirusInfo adding(int32_t id, const std::string& name) {
  VirusInfo info;
  info.id = id;
  info.action = kActionAddOrReplace;
  info.name1 = name;
  info.features = {{17385, "com." + name}, {17392, "1-9"}};
  return info;
}

VirusInfo deleting(int32_t id) {
  VirusInfo info;
  info.id = id;
  info.action = kActionDelete;
  return info;
}

// EXPECT rather than ASSERT, because a gtest ASSERT cannot be used in a function that returns a
// value; after a failure the record is still returned.
MalwareRecord recordOf(const VirusInfo& info) {
  MalwareRecord record;
  EXPECT_TRUE(buildMalwareRecord(info, record));
  return record;
}

// The writer gives the body applyMalwareUpdate and encodeDatabaseBody give, byte for byte, for
// updates in order and out of it, with replacements, deletions and ids held twice.
TEST(DatabaseWriter, WritesTheBodyTheUpdatePathWrites) {
  struct Case {
    const char* label;
    std::vector<VirusInfo> existing;  // kept in this order, as a loaded database holds them
    std::vector<VirusInfo> update;
    uint64_t added, replaced, deleted, absent;
  };
  // In the last case, add 3 "e" replaces "b", delete 3 removes "e", and add 3 "g" replaces "c":
  // two replaced. With 8 that makes two deleted, and 0, 1 and 3 "g" remain.
  const Case cases[] = {
      {"empty", {}, {}, 0, 0, 0, 0},
      {"ascending", {}, {adding(1, "a"), adding(2, "b"), adding(9, "c")}, 3, 0, 0, 0},
      {"unsorted with negative ids",
       {},
       {adding(5, "a"), adding(-2, "b"), adding(3, "c"), adding(INT32_MIN, "d")},
       4,
       0,
       0,
       0},
      {"replaced and deleted",
       {},
       {adding(4, "a"), adding(2, "b"), adding(4, "c"), deleting(2), deleting(7), adding(2, "e")},
       3,
       1,
       1,
       1},
      {"over a database with an id held twice",
       {adding(1, "a"), adding(3, "b"), adding(3, "c"), adding(8, "d")},
       {adding(3, "e"), deleting(3), adding(0, "f"), deleting(8), adding(3, "g")},
       1,
       2,
       2,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    AmfDatabase db;
    for (const VirusInfo& info : c.existing) db.records.push_back(recordOf(info));
    // Copied before applyMalwareUpdate changes db.records, since the writer must start from the
    // records as they were.
    const std::vector<MalwareRecord> existing = db.records;
    applyMalwareUpdate(db, VirusServerInfo{}, c.update);
    std::string expected;
    ASSERT_EQ(encodeDatabaseBody(db.records, expected), kDbOk);
    for (const bool keepFirst : {true, false}) {  // the database's records before or after
      SCOPED_TRACE(keepFirst);
      DatabaseWriter writer;
      if (keepFirst) {
        for (const MalwareRecord& record : existing) writer.keep(record);
      }
      for (const VirusInfo& info : c.update) {
        if (info.action == kActionDelete) {
          writer.remove(info.id);
        } else {
          writer.add(recordOf(info));
        }
      }
      if (!keepFirst) {
        for (const MalwareRecord& record : existing) writer.keep(record);
      }
      WriterChanges changes;
      ASSERT_EQ(writer.finish(changes), kDbOk);
      EXPECT_EQ(writer.plainBody(), expected);
      EXPECT_EQ(changes.records, db.records.size());
      EXPECT_EQ(changes.added.count, c.added);
      EXPECT_EQ(changes.replaced.count, c.replaced);
      EXPECT_EQ(changes.deleted.count, c.deleted);
      EXPECT_EQ(changes.absentDeletes.count, c.absent);
    }
  }
}

TEST(DatabaseWriter, SavedFileIsTheFileSaveDatabaseWrites) {
  fixtures::TempDir dir;
  AmfDatabase db;
  db.path = dir.file("saved.amf");
  db.header.dataVersion = 42;
  // The constructor raises 10 to 4096, so the image starts at 32 + 4096 + 8 = 4136 bytes and first
  // grows by half, to 6204.
  DatabaseWriter writer(10);  // a reserve far too small: the image grows
  for (int32_t id = 1; id <= 3000; ++id) {
    std::string name = "n";
    name += std::to_string(id);
    db.records.push_back(recordOf(adding(id, name)));
    writer.add(db.records.back());
  }
  ASSERT_EQ(saveDatabase(db, defaultPassphrase()), kDbOk);
  WriterChanges changes;
  ASSERT_EQ(writer.finish(changes), kDbOk);
  EXPECT_EQ(changes.added.count, 3000u);
  EXPECT_EQ(changes.added.first.size(), WriterChanges::kShownIds);
  const std::string written = dir.file("written.amf");
  ASSERT_EQ(writer.save(written, db.header, defaultPassphrase()), kDbOk);
  EXPECT_EQ(fixtures::readBytes(written), fixtures::readBytes(db.path));
  AmfDatabase loaded;
  loaded.path = written;
  ASSERT_TRUE(loadDatabase(loaded, defaultPassphrase()).ok());
  EXPECT_EQ(loaded.records, db.records);
  // The first save enciphered the body in place, so a second would encipher it again; the last
  // check covers a writer that was never finished.
  EXPECT_EQ(writer.save(written, db.header, defaultPassphrase()), kDbFailed);  // once only
  EXPECT_EQ(DatabaseWriter().save(written, db.header, defaultPassphrase()), kDbFailed);
}

}  // namespace
}  // namespace kiln
