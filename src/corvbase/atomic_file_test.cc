#include "corvbase/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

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

TEST(AtomicFileTest, FailureAtEachStepBeforeTheRenameKeepsTheOldFile) {
  for (AtomicWriteStep step : {kAtomicOpenTemp, kAtomicWrite, kAtomicSyncFile, kAtomicRename}) {
    corvtest::TempDir dir;
    std::string f = dir.Sub("f");
    corvtest::WriteText(f, "old");
    g_step = step;
    SetAtomicWriteFaultHook(FailAt);
    EXPECT_NE(0, AtomicWriteFile(f, "new", 0600)) << step;
    SetAtomicWriteFaultHook(nullptr);
    EXPECT_EQ("old", corvtest::ReadText(f)) << step;
    EXPECT_EQ(1u, corvtest::ListDir(dir.path()).size()) << "temporary file left at step " << step;
  }
  // After the rename only durability is in doubt: the new content is in place.
  corvtest::TempDir dir;
  g_step = kAtomicSyncDir;
  SetAtomicWriteFaultHook(FailAt);
  EXPECT_NE(0, AtomicWriteFile(dir.Sub("f"), "new", 0600));
  SetAtomicWriteFaultHook(nullptr);
  EXPECT_EQ("new", corvtest::ReadText(dir.Sub("f")));
}

}  // namespace
