// The nginx configuration folder's lock as other processes see it, and a second
// hold in the same process, which fails at once instead of waiting on itself.
#include "corvbase/nginx_conf_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvbase/test_util.h"

namespace {

class NginxConfLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_dir.MakeDir("bin/nginx/conf");
    corvtest::WriteText(m_dir.Sub("bin/nginx/conf/nginx.conf"), "listen 127.0.0.1:8443 ssl;\n");
    CPath::GetInstance().SetRootPath(m_dir.path());
  }
  // Whether another opener of the folder could take it exclusively now.
  bool FreeForOthers() const {
    const int fd = ::open(m_dir.Sub("bin/nginx/conf").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
  }

  corvtest::TempDir m_dir;
};

TEST_F(NginxConfLockTest, HeldOncePerProcess) {
  CNginxConfLock first;
  ASSERT_TRUE(first.Held());
  EXPECT_FALSE(FreeForOthers());

  // Taken again while held, directly or through the writer: refused at once.
  CNginxConfLock second(CFolderLock::kShared);
  EXPECT_FALSE(second.Held());
  EXPECT_EQ(EDEADLK, second.Error());
  errno = 0;
  EXPECT_EQ(kNginxConfUnreadable, RewriteNginxConf([](std::vector<std::string>&) { return true; }));
  EXPECT_EQ(EDEADLK, errno);

  // A refused hold releases nothing; Release does, once.
  second.Release();
  EXPECT_FALSE(FreeForOthers());
  first.Release();
  first.Release();
  EXPECT_TRUE(FreeForOthers());
  EXPECT_EQ(kNginxConfDone, RewriteNginxConf([](std::vector<std::string>& lines) {
              lines.push_back("# added");
              return true;
            }));
  EXPECT_EQ("listen 127.0.0.1:8443 ssl;\n# added\n", corvtest::ReadText(m_dir.Sub("bin/nginx/conf/nginx.conf")));
  CNginxConfLock third;
  EXPECT_TRUE(third.Held());
}

TEST_F(NginxConfLockTest, AFolderThatCannotBeLockedSaysWhy) {
  CPath::GetInstance().SetRootPath(m_dir.Sub("missing"));
  CNginxConfLock lock;
  EXPECT_FALSE(lock.Held());
  EXPECT_EQ(ENOENT, lock.Error());
  CPath::GetInstance().SetRootPath(m_dir.path());
  CNginxConfLock after;
  EXPECT_TRUE(after.Held()) << "a failed hold leaves nothing held";
}

// A hold that is not taken gets one line in the log, the folder lock's, which
// names the folder and the reason; the nginx lock adds none of its own.
TEST_F(NginxConfLockTest, AHoldNotTakenIsLoggedOnceNamingTheFolder) {
  CLogger& logger = CLogger::GetInstance();
  ASSERT_EQ(0, logger.Init("lock.log", m_dir.MakeDir("logs")));
  const struct {
    const char* name;
    std::string root;
    bool heldFirst;
    std::string said;
  } cases[] = {
      {"taken again by the thread that holds it", m_dir.path(), true,
       "The lock of folder " + m_dir.Sub("bin/nginx/conf") + " is not taken again: the thread that holds it"},
      {"no folder", m_dir.Sub("missing"), false,
       "The lock of folder " + m_dir.Sub("missing/bin/nginx/conf") + " is not taken: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CNginxConfLock first;
    if (!c.heldFirst) first.Release();
    CPath::GetInstance().SetRootPath(c.root);
    const size_t before = corvtest::ReadText(m_dir.Sub("logs/lock.log")).size();
    CNginxConfLock second;
    EXPECT_FALSE(second.Held());
    const std::string log = corvtest::ReadText(m_dir.Sub("logs/lock.log")).substr(before);
    EXPECT_EQ(1, corvtest::Count(log, "\n")) << log;
    EXPECT_NE(std::string::npos, log.find(c.said)) << log;
    CPath::GetInstance().SetRootPath(m_dir.path());
  }
  logger.Init("lock.log", "");
}

}  // namespace
