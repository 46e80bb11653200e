#include "database/damaged_copies.h"

#include "database/amf_database.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::readFile;
using fixtures::TempDir;
using fixtures::writeFile;

TEST(DamagedCopiesTest, EachCopyGetsItsOwnNameAndTheOldestGoFirst) {
  TempDir dir;
  const std::string db = dir.file("amf.db");
  // Names that only look alike are not copies and stay.
  for (const char* other : {"amf.db.damaged", "amf.db.damaged.x", "other.db.damaged.9"}) {
    ASSERT_TRUE(writeFile(dir.file(other), other));
  }
  for (int n = 1; n <= 4; ++n) {
    ASSERT_TRUE(writeFile(db, "damaged " + std::to_string(n)));
    std::string copy;
    ASSERT_EQ(keepDamagedCopy(db, 3, &copy), kDbOk);
    EXPECT_EQ(copy, db + ".damaged." + std::to_string(n));
    // The copy is a second name: the next write goes to a new file, the copy keeps its bytes.
    ASSERT_EQ(::unlink(db.c_str()), 0);
  }
  EXPECT_EQ(damagedCopyNumbers(db), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(readFile(db + ".damaged.2"), "damaged 2");
  EXPECT_EQ(readFile(db + ".damaged.4"), "damaged 4");
  EXPECT_EQ(dir.entries(), (std::vector<std::string>{"amf.db.damaged", "amf.db.damaged.2",
                                                     "amf.db.damaged.3", "amf.db.damaged.4",
                                                     "amf.db.damaged.x", "other.db.damaged.9"}));
  EXPECT_EQ(keepDamagedCopy(dir.file("missing.db"), 3), kDbFailed);
}

}  // namespace
}  // namespace kiln
