#include "corvbase/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "corvbase/logger.h"
#include "corvbase/system_exec.h"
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

// 1 when another process can take folder's lock exclusively now, 0 when it cannot,
// -1 when the flock tool cannot be run here.
int FreeForAnotherProcess(const std::string& folder) {
  const int rc = CSystemExec::ExecSystemWithoutEcho({"flock", "-n", "-x", folder, "true"});
  return rc == 0 ? 1 : (rc == 1 ? 0 : -1);
}

// Whether /proc/locks shows a flock of this process waiting for the file ino.
bool FlockWaitsFor(ino_t ino) {
  std::ifstream locks("/proc/locks");
  const std::string pid = std::to_string(::getpid());
  const std::string file = ":" + std::to_string(ino);
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string word; fields >> word;) f.push_back(word);
    // "1: -> FLOCK ADVISORY WRITE pid major:minor:inode start end"
    if (f.size() > 6 && f[1] == "->" && f[2] == "FLOCK" && f[5] == pid && f[6].size() > file.size() &&
        f[6].compare(f[6].size() - file.size(), file.size(), file) == 0) {
      return true;
    }
  }
  return false;
}

// The thread that holds a folder's lock would wait for itself for ever on a second
// hold: the second fails at once, in any mode and through any name of the folder,
// and the first stays held until it is let go; then the folder can be taken again.
TEST(FolderLockTest, ASecondHoldByTheHoldingThreadFailsAtOnce) {
  corvtest::TempDir dir;
  const std::string folder = dir.MakeDir("held");
  ASSERT_EQ(0, ::symlink(folder.c_str(), dir.Sub("link").c_str()));
  const int free = FreeForAnotherProcess(folder);
  if (free < 0) GTEST_SKIP() << "the flock tool cannot be run here";
  ASSERT_EQ(1, free);
  const CFolderLock::Mode ex = CFolderLock::kExclusive;
  const CFolderLock::Mode sh = CFolderLock::kShared;
  const struct {
    const char* name;
    CFolderLock::Mode first;
    std::string second;  // the folder, or a file in it (filePath)
    bool filePath;
    CFolderLock::Mode secondMode;
  } cases[] = {
      // Shared holds do not wait for each other; the second is refused all the same.
      {"shared, then shared", sh, folder, false, sh},
      {"exclusive, then exclusive", ex, folder, false, ex},
      {"exclusive, then shared", ex, folder, false, sh},
      {"shared, then exclusive", sh, folder, false, ex},
      {"then through a file's path", ex, folder + "/file", true, ex},
      {"then through a symbolic link to the folder", sh, dir.Sub("link"), false, sh},
      {"then through another spelling of its path", ex, dir.Sub("./held/"), false, ex},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      CFolderLock first(folder, c.first);
      ASSERT_TRUE(first.Held());
      errno = 0;
      std::unique_ptr<CFolderLock> second(c.filePath ? new CFolderLock(c.second)
                                                     : new CFolderLock(c.second, c.secondMode));
      EXPECT_FALSE(second->Held());
      EXPECT_EQ(EDEADLK, second->Error());
      EXPECT_EQ(EDEADLK, errno);
      second.reset();  // a refused hold lets nothing go
      EXPECT_EQ(0, FreeForAnotherProcess(folder));
    }
    EXPECT_EQ(1, FreeForAnotherProcess(folder));
    CFolderLock again(folder, c.first);
    EXPECT_TRUE(again.Held());
    EXPECT_EQ(0, FreeForAnotherProcess(folder));
  }
  EXPECT_EQ(1, FreeForAnotherProcess(folder));
}

// Another thread's hold is no second hold of the holding thread: it waits for the
// first to be let go, as another process does, and then has the lock.
TEST(FolderLockTest, AnotherThreadWaitsForTheHoldAndTakesItAfter) {
  corvtest::TempDir dir;
  const std::string folder = dir.MakeDir("held");
  struct stat st;
  ASSERT_EQ(0, ::stat(folder.c_str(), &st));
  if (!std::ifstream("/proc/locks").good()) GTEST_SKIP() << "no /proc/locks to see a waiting lock in";
  for (CFolderLock::Mode mode : {CFolderLock::kExclusive, CFolderLock::kShared}) {
    SCOPED_TRACE(mode == CFolderLock::kShared ? "shared first" : "exclusive first");
    std::unique_ptr<CFolderLock> first(new CFolderLock(folder, mode));
    ASSERT_TRUE(first->Held());
    std::atomic<bool> ended{false};
    int error = -1;
    std::thread other([&] {
      CFolderLock lock(folder, CFolderLock::kExclusive);
      error = lock.Error();
      ended = true;
    });
    // Until it waits for the lock (where /proc/locks tells), or has ended.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && !FlockWaitsFor(st.st_ino) && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(ended) << "it did not wait for the hold";
    first.reset();
    other.join();
    EXPECT_EQ(0, error);
  }
}

// Waits for the children until each has ended or the clock has reached giveUp;
// those still running then are killed. How many ended on their own with exit
// code 0.
int ChildrenDone(const std::vector<pid_t>& children, std::chrono::steady_clock::time_point giveUp) {
  int done = 0;
  std::vector<pid_t> left = children;
  while (!left.empty() && std::chrono::steady_clock::now() < giveUp) {
    for (auto it = left.begin(); it != left.end();) {
      int status = 0;
      const pid_t ended = ::waitpid(*it, &status, WNOHANG);
      if (ended == 0) {
        ++it;
        continue;
      }
      if (ended == *it && WIFEXITED(status) && WEXITSTATUS(status) == 0) ++done;
      it = left.erase(it);
    }
    if (!left.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  for (pid_t pid : left) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  return done;
}

// Children forked while other threads take and let go of folder locks, each child
// taking a lock of its own: the registry's mutex, which those threads take for a
// moment at every hold, is never copied locked into a child, so every child has
// its lock and ends.
TEST(FolderLockTest, ChildrenForkedWhileOtherThreadsTakeLocksTakeTheirOwn) {
  corvtest::TempDir dir;
  const std::string childFolder = dir.MakeDir("child");
  std::atomic<bool> stop{false};
  std::vector<std::thread> takers;
  for (int i = 0; i < 4; ++i) {
    const std::string folder = dir.MakeDir("taker" + std::to_string(i));
    takers.emplace_back([&stop, folder, i] {
      while (!stop) {
        CFolderLock lock(folder, i % 2 == 0 ? CFolderLock::kExclusive : CFolderLock::kShared);
      }
    });
  }
  const int kChildren = 100;
  std::vector<pid_t> children;
  for (int i = 0; i < kChildren; ++i) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      CFolderLock lock(childFolder, CFolderLock::kExclusive);
      ::_exit(lock.Held() ? 0 : 1);
    }
    if (pid < 0) break;
    children.push_back(pid);
  }
  stop = true;
  // The children first: one that hangs may keep a taker's folder locked until it is killed.
  const int done = ChildrenDone(children, std::chrono::steady_clock::now() + std::chrono::seconds(120));
  for (std::thread& t : takers) t.join();
  ASSERT_EQ(static_cast<size_t>(kChildren), children.size()) << "fork failed";
  EXPECT_EQ(kChildren, done) << "children that did not take their lock (killed after two minutes)";
}

// A child does not hold what another thread of its parent held at the fork, nor
// waits for itself on it: once that thread lets go, another process, and the
// child, take the folder, while the child lives on.
TEST(FolderLockTest, AForkedChildHoldsNoneOfAnotherThreadsLocks) {
  corvtest::TempDir dir;
  const std::string folder = dir.MakeDir("held");
  if (FreeForAnotherProcess(folder) < 0) GTEST_SKIP() << "the flock tool cannot be run here";
  std::atomic<bool> held{false};
  std::atomic<bool> letGo{false};
  std::thread holder([&] {
    CFolderLock lock(folder, CFolderLock::kExclusive);
    held = lock.Held();
    while (!letGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  int toChild[2];
  int fromChild[2];
  ASSERT_EQ(0, ::pipe(toChild));
  ASSERT_EQ(0, ::pipe(fromChild));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(toChild[1]);
    ::close(fromChild[0]);
    char byte = 'r';
    // Past its fork handlers (fork has returned here): it says so, then stays alive, and holding nothing, until
    // told to take the folder itself.
    if (::write(fromChild[1], &byte, 1) != 1) ::_exit(3);
    if (::read(toChild[0], &byte, 1) != 1) ::_exit(2);
    CFolderLock lock(folder, CFolderLock::kExclusive);
    ::_exit(lock.Held() ? 0 : 1);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  ASSERT_GT(pid, 0);
  // Until the child has run its fork handlers, its copy of the holder's descriptor keeps the lock taken: on a
  // busy host that is long after fork returned here.
  char ready = 0;
  EXPECT_EQ(1, ::read(fromChild[0], &ready, 1)) << "the child ended before it could say it runs";
  ::close(fromChild[0]);
  letGo = true;
  holder.join();
  EXPECT_EQ(1, FreeForAnotherProcess(folder)) << "the child keeps the lock taken";
  ASSERT_EQ(1, ::write(toChild[1], "x", 1));
  ::close(toChild[1]);
  EXPECT_EQ(1, ChildrenDone({pid}, std::chrono::steady_clock::now() + std::chrono::seconds(120)))
      << "the child did not take the folder (killed after two minutes)";
}

// A hold that is not taken is logged once, by the lock: one line that names the
// folder and the reason.
TEST(FolderLockTest, AHoldNotTakenIsLoggedInOneLineThatSaysWhy) {
  corvtest::TempDir dir;
  const std::string logs = dir.MakeDir("logs");
  const std::string held = dir.MakeDir("held");
  corvtest::WriteText(dir.Sub("file"), "");
  CLogger& logger = CLogger::GetInstance();
  ASSERT_EQ(0, logger.Init("lock.log", logs));
  CFolderLock first(held, CFolderLock::kExclusive);
  ASSERT_TRUE(first.Held());
  const struct {
    const char* name;
    std::string folder;
    std::string reason;
  } cases[] = {
      {"taken again by the thread that holds it", held,
       " is not taken again: the thread that holds it asked for it a second time"},
      {"no such folder", dir.Sub("missing"), " is not taken: No such file or directory (errno 2)."},
      {"a file", dir.Sub("file"), " is not taken: Not a directory (errno 20)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = corvtest::ReadText(dir.Sub("logs/lock.log")).size();
    CFolderLock lock(c.folder, CFolderLock::kShared);
    EXPECT_FALSE(lock.Held());
    const std::string log = corvtest::ReadText(dir.Sub("logs/lock.log")).substr(before);
    EXPECT_EQ(1, corvtest::Count(log, "\n")) << log;
    EXPECT_NE(std::string::npos, log.find("The lock of folder " + c.folder + c.reason)) << log;
  }
  logger.Init("lock.log", "");
}

}  // namespace
