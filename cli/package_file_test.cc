/*
 * Runs PackageFile::open against real files, links, FIFOs and pipes made in a temporary directory,
 * and checks the code, the text and what the object holds afterwards. A walked item is a path
 * paired with the device and inode taken earlier by lstat; a named item carries no identity. The
 * first test pairs one file's identity with other paths to imitate a swap, while the second really
 * changes what stands at one path between calls.
 */
#include "cli/package_file.h"

#include "tools/fixtures/test_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

namespace kiln {
namespace {

std::optional<FileIdentity> identityOf(const std::string& path) {
  struct stat info {};
  // lstat, as the walk uses: for a link, stat would give the identity of its target.
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return FileIdentity{info.st_dev, info.st_ino};
}

// What each kind of path gives, named or met in a walk; none of them waits.
TEST(PackageFileTest, EachKindOfPathIsJudgedByItsDescriptor) {
  fixtures::TempDir dir;
  const std::string regular = dir.file("a.apk");
  const std::string other = dir.file("b.apk");
  ASSERT_TRUE(fixtures::writeFile(regular, "PK"));
  ASSERT_TRUE(fixtures::writeFile(other, "PK"));
  const std::optional<FileIdentity> seen = identityOf(regular);
  ASSERT_TRUE(seen);
  // This FIFO never gets a writer, so a blocking open for reading would hang the test.
  const std::string fifo = dir.file("fifo.apk");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string link = dir.file("link.apk");
  ASSERT_EQ(::symlink(regular.c_str(), link.c_str()), 0);
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  // stat follows this path to the pipe itself, but lstat shows a symbolic link. That is why the
  // same path is a stream when named and kLinkSinceWalk when walked.
  const std::string pipe = "/proc/self/fd/" + std::to_string(ends[0]);

  struct Case {
    const char* name;
    PackagePath item;
    PackageFileCode code;
    bool stream;
  } cases[] = {
      {"regular file named", {regular, PackageKind::kNamed, {}}, PackageFileCode::kOk, false},
      {"link named", {link, PackageKind::kNamed, {}}, PackageFileCode::kOk, false},
      {"walked file unchanged",
       {regular, PackageKind::kPackage, seen},
       PackageFileCode::kOk,
       false},
      {"anonymous pipe named", {pipe, PackageKind::kNamed, {}}, PackageFileCode::kOk, true},
      {"FIFO named", {fifo, PackageKind::kNamed, {}}, PackageFileCode::kNotRegular, false},
      {"device named", {"/dev/zero", PackageKind::kNamed, {}}, PackageFileCode::kNotRegular, false},
      {"directory named",
       {dir.path(), PackageKind::kNamed, {}},
       PackageFileCode::kNotRegular,
       false},
      {"missing",
       {dir.file("absent.apk"), PackageKind::kNamed, {}},
       PackageFileCode::kCannotOpen,
       false},
      {"FIFO where the walk saw a file",
       {fifo, PackageKind::kPackage, seen},
       PackageFileCode::kNotRegular,
       false},
      {"link where the walk saw a file",
       {link, PackageKind::kPackage, seen},
       PackageFileCode::kLinkSinceWalk,
       false},
      {"another file where the walk saw one",
       {other, PackageKind::kPackage, seen},
       PackageFileCode::kReplaced,
       false},
      {"pipe where the walk saw a file",
       {pipe, PackageKind::kPackage, seen},
       PackageFileCode::kLinkSinceWalk,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new object for each case, so no descriptor or stream flag carries over from the one
    // before.
    PackageFile file;
    const PackageFileStatus opened = file.open(c.item);
    EXPECT_EQ(opened.code(), c.code) << opened.message();
    EXPECT_EQ(file.isStream(), c.stream);
    EXPECT_EQ(file.fd() >= 0, c.code == PackageFileCode::kOk);
    // The pipe is left out: its write end is still open and nothing was written, so reading to the
    // end would wait forever.
    if (c.code == PackageFileCode::kOk && !c.stream) {
      EXPECT_EQ(fixtures::readFile(file.readPath()), "PK");
    }
  }
  ::close(ends[0]);
  ::close(ends[1]);
}

TEST(PackageFileTest, RefusalsSayWhy) {
  fixtures::TempDir dir;
  const std::string walked = dir.file("a.apk");
  ASSERT_TRUE(fixtures::writeFile(walked, "PK"));
  const std::optional<FileIdentity> seen = identityOf(walked);
  ASSERT_TRUE(seen);
  const PackagePath item{walked, PackageKind::kPackage, seen};
  // The walk's file is swapped: first for another file, then for a link to it, then for a FIFO.
  const std::string moved = dir.file("moved.apk");
  // Renamed, not deleted: the old file keeps its inode, so the new file at this path cannot be
  // given the same number and pass for the walked one.
  ASSERT_EQ(::rename(walked.c_str(), moved.c_str()), 0);
  ASSERT_TRUE(fixtures::writeFile(walked, "PK"));
  // One object serves all the calls, since open drops what it held before it looks at the path.
  PackageFile file;
  EXPECT_EQ(file.open(item).message(), "replaced by another file since the directory walk");
  ASSERT_EQ(::unlink(walked.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), walked.c_str()), 0);
  EXPECT_EQ(file.open(item).message(), "a symbolic link since the directory walk");
  ASSERT_EQ(::unlink(walked.c_str()), 0);
  ASSERT_EQ(::mkfifo(walked.c_str(), 0600), 0);
  // The file type is judged before device and inode, so a FIFO is reported as not regular, not as
  // replaced.
  EXPECT_EQ(file.open(item).message(), "not a regular file");
  const PackageFileStatus missing = file.open({dir.file("absent"), PackageKind::kNamed, {}});
  EXPECT_EQ(missing.message(), "No such file or directory");
  // stat fails first without deciding anything; the errno kept is the one from the open that
  // follows.
  EXPECT_EQ(missing.systemError(), ENOENT);
}

}  // namespace
}  // namespace kiln
