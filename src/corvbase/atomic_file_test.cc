#include "corvbase/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "corvbase/test_util.h"

namespace {

AtomicWriteStep g_step;
bool FailAt(AtomicWriteStep step) { return step == g_step; }

TEST(AtomicFileTest, ReplacesWholeWithMode) {
  corvtest::TempDir dir;
  std::string f = dir.Sub("cakey");
  ASSERT_EQ(0, AtomicWriteFile(f, "first\n", 0600));
  EXPECT_EQ("first\n", corvtest::ReadText(f));
  EXPECT_EQ(0600u, corvtest::FileMode(f));
  ASSERT_EQ(0, AtomicWriteFile(f, "second\n", 0640));
  EXPECT_EQ("second\n", corvtest::ReadText(f));
  EXPECT_EQ(0640u, corvtest::FileMode(f));
  EXPECT_EQ(1u, corvtest::ListDir(dir.path()).size());
  EXPECT_NE(0, AtomicWriteFile(dir.Sub("missing/f"), "x", 0600));
  EXPECT_NE(0, AtomicWriteFile("", "x", 0600));
}

TEST(AtomicFileTest, SymbolicLinkIsReplacedNotFollowed) {
  corvtest::TempDir dir;
  std::string target = dir.Sub("target");
  corvtest::WriteText(target, "untouched");
  ASSERT_EQ(0, ::symlink(target.c_str(), dir.Sub("link").c_str()));
  ASSERT_EQ(0, AtomicWriteFile(dir.Sub("link"), "new", 0600));
  EXPECT_EQ("untouched", corvtest::ReadText(target));
  struct stat st;
  ASSERT_EQ(0, ::lstat(dir.Sub("link").c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A failure before the rename keeps the old file; after it only durability is
// in doubt and the new content is in place. The writer says which.
TEST(AtomicFileTest, AFailedWriteSaysWhetherTheNewFileIsInPlace) {
  const struct {
    AtomicWriteStep step;
    bool placed;
  } cases[] = {
      {kAtomicOpenTemp, false}, {kAtomicWrite, false}, {kAtomicSyncFile, false},
      {kAtomicRename, false},   {kAtomicSyncDir, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    corvtest::TempDir dir;
    std::string f = dir.Sub("f");
    corvtest::WriteText(f, "old");
    g_step = c.step;
    SetAtomicWriteFaultHook(FailAt);
    bool placed = !c.placed;
    EXPECT_NE(0, AtomicWriteFile(f, "new", 0600, &placed));
    SetAtomicWriteFaultHook(nullptr);
    EXPECT_EQ(c.placed, placed);
    EXPECT_EQ(c.placed ? "new" : "old", corvtest::ReadText(f));
    EXPECT_EQ(1u, corvtest::ListDir(dir.path()).size()) << "temporary file left";
  }
  corvtest::TempDir dir;
  bool placed = false;
  EXPECT_EQ(0, AtomicWriteFile(dir.Sub("f"), "new", 0600, &placed));
  EXPECT_TRUE(placed);
  placed = true;
  EXPECT_NE(0, AtomicWriteFile(dir.Sub("missing/f"), "new", 0600, &placed));
  EXPECT_FALSE(placed);
}

// A killed writer leaves its temporary file; the next write into the folder
// removes exactly those it can prove abandoned.
TEST(AtomicFileTest, AWriteRemovesTheAbandonedTemporaryFilesOfItsFolder) {
  enum Kind { kAbandoned, kLocked, kOtherUser, kSymlink, kFolder, kFifo };
  const struct {
    const char* name;
    Kind kind;
    bool kept;
  } cases[] = {
      {".target.tmpAb12Cd", kAbandoned, false},
      {".agent_cfg.xml.tmpZz9Q0a", kAbandoned, false},  // another file's, same form
      {".x.tmp000000", kAbandoned, false},
      {".target.tmpLocked", kLocked, true},  // a live writer's
      {".target.tmpNobody", kOtherUser, true},
      {".target.tmpSymlnk", kSymlink, true},
      {".target.tmpFolder", kFolder, true},
      {".target.tmpAFifo0", kFifo, true},
      {".target.tmpAb12C", kAbandoned, true},     // five characters
      {".target.tmpAb12Cde", kAbandoned, true},   // seven
      {".target.tmpAb-2Cd", kAbandoned, true},    // outside mkostemp's alphabet
      {"target.tmpAb12Cd", kAbandoned, true},     // no leading dot
      {"..tmpAb12Cd", kAbandoned, true},          // no name
      {".target.tmp.Ab12Cd", kAbandoned, true},
      {".target.bakAb12Cd", kAbandoned, true},
      {"target", kAbandoned, true},
  };
  corvtest::TempDir dir;
  corvtest::TempDir elsewhere;  // an abandoned file of another folder stays
  corvtest::WriteText(elsewhere.Sub(".target.tmpAb12Cd"), "other folder");
  corvtest::WriteText(dir.Sub("link-target"), "untouched");
  std::vector<int> held;
  for (const auto& c : cases) {
    const std::string path = dir.Sub(c.name);
    switch (c.kind) {
      case kAbandoned:
      case kLocked:
      case kOtherUser:
        corvtest::WriteText(path, "half");
        ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
        break;
      case kSymlink:
        ASSERT_EQ(0, ::symlink(dir.Sub("link-target").c_str(), path.c_str()));
        break;
      case kFolder:
        ASSERT_EQ(0, ::mkdir(path.c_str(), 0700));
        break;
      case kFifo:
        ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
        break;
    }
    if (c.kind == kLocked) {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_LE(0, fd);
      ASSERT_EQ(0, ::flock(fd, LOCK_EX));
      held.push_back(fd);
    }
    // Only root can give a file away; as another user the row has nothing to show.
    if (c.kind == kOtherUser && ::geteuid() == 0) {
      ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    }
  }
  ASSERT_EQ(0, AtomicWriteFile(dir.Sub("target"), "new", 0600));
  for (const auto& c : cases) {
    if (c.kind == kOtherUser && ::geteuid() != 0) continue;
    struct stat st;
    EXPECT_EQ(c.kept, ::lstat(dir.Sub(c.name).c_str(), &st) == 0) << c.name;
  }
  EXPECT_EQ("untouched", corvtest::ReadText(dir.Sub("link-target")));
  EXPECT_EQ("new", corvtest::ReadText(dir.Sub("target")));
  EXPECT_EQ("other folder", corvtest::ReadText(elsewhere.Sub(".target.tmpAb12Cd")));
  for (int fd : held) ::close(fd);
}

// The writer's own temporary file is locked from its creation to its rename, so
// that a writer in another process never takes it for abandoned.
std::string g_folder;
std::vector<std::string> g_lockedTemps;
bool NoteLockedTemps(AtomicWriteStep step) {
  if (step != kAtomicWrite && step != kAtomicRename) return false;
  for (const std::string& name : corvtest::ListDir(g_folder)) {
    if (name.rfind(".f.tmp", 0) != 0) continue;
    int fd = ::open((g_folder + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) g_lockedTemps.push_back(name);
    ::close(fd);
  }
  return false;
}

TEST(AtomicFileTest, TheTemporaryFileIsLockedWhileItIsWritten) {
  corvtest::TempDir dir;
  g_folder = dir.path();
  g_lockedTemps.clear();
  SetAtomicWriteFaultHook(NoteLockedTemps);
  EXPECT_EQ(0, AtomicWriteFile(dir.Sub("f"), "new", 0600));
  SetAtomicWriteFaultHook(nullptr);
  ASSERT_EQ(2u, g_lockedTemps.size());  // before the write and before the rename
  EXPECT_EQ(g_lockedTemps[0], g_lockedTemps[1]);
  EXPECT_EQ(std::vector<std::string>{"f"}, corvtest::ListDir(dir.path()));
}

// A folder lock as other openers of the folder see it: an exclusive hold keeps out
// every other, a shared one only exclusive ones; the lock of a file's path is that
// of its folder. A folder that cannot be opened is not held, with the reason.
TEST(FolderLockTest, ExclusiveOrSharedOnTheFolderAndTheReasonWhenNotHeld) {
  corvtest::TempDir dir;
  const struct {
    const char* name;
    bool filePath;  // the lock taken through the path of a file in the folder
    CFolderLock::Mode mode;
    bool sharedGranted;  // to another opener meanwhile
  } cases[] = {
      {"a file's folder", true, CFolderLock::kExclusive, false},
      {"the folder, exclusive", false, CFolderLock::kExclusive, false},
      {"the folder, shared", false, CFolderLock::kShared, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CFolderLock lock = c.filePath ? CFolderLock(dir.Sub("file")) : CFolderLock(dir.path(), c.mode);
    ASSERT_TRUE(lock.Held());
    EXPECT_EQ(0, lock.Error());
    const int other = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    EXPECT_NE(0, ::flock(other, LOCK_EX | LOCK_NB));
    EXPECT_EQ(c.sharedGranted, ::flock(other, LOCK_SH | LOCK_NB) == 0);
    ::close(other);
  }
  for (CFolderLock::Mode mode : {CFolderLock::kExclusive, CFolderLock::kShared}) {
    CFolderLock missing(dir.Sub("missing"), mode);
    EXPECT_FALSE(missing.Held());
    EXPECT_EQ(ENOENT, missing.Error());
  }
  CFolderLock notAFolder(dir.Sub("missing/file"));
  EXPECT_EQ(ENOENT, notAFolder.Error());
}

}  // namespace
