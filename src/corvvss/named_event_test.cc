// Named events over real POSIX named semaphores, under names of this test
// process's own so that parallel runs do not meet.
#include "corvvss/named_event.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <semaphore.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "corvbase/test_util.h"

namespace corv {
namespace {

TEST(NamedEvent, SemaphoreNames) {
  struct {
    std::u16string event;
    bool ok;
    std::string semaphore;
  } cases[] = {
      {u"Global\\CORVVSSEvent-frozen", true, "/CORVVSSEvent-frozen"},
      {u"Global\\CORVVSSEvent-thaw", true, "/CORVVSSEvent-thaw"},
      {u"Global\\CORVVSSEvent-timeout", true, "/CORVVSSEvent-timeout"},
      {u"CORVVSSEvent-thaw", true, "/CORVVSSEvent-thaw"},  // no namespace: the same system-wide name
      {u"Global\\\u00E9v\u00E9nement", true, "/\xC3\xA9v\xC3\xA9nement"},
      {u"Global\\" + std::u16string(250, u'x'), true, "/" + std::string(250, 'x')},
      {u"Global\\" + std::u16string(251, u'x'), false, ""},  // longer than a semaphore name may be
      {u"Local\\CORVVSSEvent-thaw", false, ""},             // a session namespace has no counterpart
      {u"Global\\Global\\x", false, ""},
      {u"Global\\a/b", false, ""},
      {u"Global\\", false, ""},
      {u"", false, ""},
      {u"Global\\x" + std::u16string(1, u'\xD800'), false, ""},
      {std::u16string(u"Global\\x\0y", 10), false, ""},
  };
  for (const auto& c : cases) {
    std::string name = "stale";
    EXPECT_EQ(EventSemaphoreName(c.event, name), c.ok) << c.semaphore;
    EXPECT_EQ(name, c.semaphore);
  }
}

TEST(NamedEvent, SemaphoreFiles) {
  EXPECT_EQ(SemaphoreFilePath("/CORVVSSEvent-thaw"), "/dev/shm/sem.CORVVSSEvent-thaw");
}

// Which semaphore files a caller may use, by owner, mode and kind.
TEST(NamedEvent, RefusalByOwnerModeAndKind) {
  const uid_t kUser = 1000;
  const uid_t kOther = 65534;
  const off_t kSem = static_cast<off_t>(sizeof(sem_t));
  struct {
    const char* what;
    uid_t caller;
    uid_t owner;
    mode_t mode;
    off_t size;
    const char* refusal;  // a fragment of the reason; "" when the file may be used
    nlink_t links = 1;
  } cases[] = {
      {"the caller's own, owner-only", kUser, kUser, S_IFREG | 0600, kSem, ""},
      {"the caller's own, readable by all", kUser, kUser, S_IFREG | 0644, kSem, ""},
      {"root's, for another caller", kUser, 0, S_IFREG | 0600, kSem, ""},
      {"root's, for root", 0, 0, S_IFREG | 0644, kSem, ""},
      {"another user's, for a user", kUser, kOther, S_IFREG | 0600, kSem, "owned by uid 65534, neither this user (uid 1000) nor root"},
      {"another user's, for root", 0, kOther, S_IFREG | 0600, kSem, "owned by uid 65534"},
      {"a user's, for root", 0, kUser, S_IFREG | 0600, kSem, "owned by uid 1000"},
      {"writable by all", kUser, kUser, S_IFREG | 0666, kSem, "mode 0666"},
      {"root's, writable by all", kUser, 0, S_IFREG | 0666, kSem, "mode 0666"},
      {"writable by its group", 0, 0, S_IFREG | 0660, kSem, "mode 0660"},
      {"writable by others only", kUser, kUser, S_IFREG | 0602, kSem, "mode 0602"},
      {"a FIFO", kUser, kUser, S_IFIFO | 0600, 0, "not a semaphore"},
      {"a folder", kUser, kUser, S_IFDIR | 0700, kSem, "not a semaphore"},
      {"a file shorter than a semaphore", kUser, kUser, S_IFREG | 0600, kSem - 1, "not a semaphore"},
      {"an empty file", kUser, kUser, S_IFREG | 0600, 0, "not a semaphore"},
      // A second name may lead to a file of root's made for something else.
      {"a hard link", kUser, kUser, S_IFREG | 0600, kSem, "2 names (hard links)", 2},
      {"a hard link to root's, for root", 0, 0, S_IFREG | 0644, kSem, "2 names (hard links)", 2},
      {"a file without a name", kUser, kUser, S_IFREG | 0600, kSem, "0 names", 0},
  };
  for (const auto& c : cases) {
    struct stat st = {};
    st.st_nlink = c.links;
    st.st_uid = c.owner;
    st.st_mode = c.mode;
    st.st_size = c.size;
    const std::string why = SemaphoreRefusal(st, c.caller);
    if (c.refusal[0] == '\0') {
      EXPECT_EQ(why, "") << c.what;
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << c.what << ": " << why;
    }
  }
}

// The refusal lines of the events, collected instead of going to the system log.
std::vector<std::string> g_logged;
void CollectLine(const std::string& line) { g_logged.push_back(line); }

class PosixEventTest : public testing::Test {
 protected:
  void SetUp() override {
    m_semName = "/corvvss-test-" + std::to_string(::getpid());
    m_eventName = u"Global\\corvvss-test-";
    for (char c : std::to_string(::getpid())) m_eventName += static_cast<char16_t>(c);
    ::sem_unlink(m_semName.c_str());
    g_logged.clear();
    SetNamedEventLog(CollectLine);
  }
  void TearDown() override {
    Remove();
    SetNamedEventLog(nullptr);
  }
  void Remove() {
    if (m_sem != SEM_FAILED) ::sem_close(m_sem);
    m_sem = SEM_FAILED;
    ::sem_unlink(m_semName.c_str());
    ::unlink(SemaphoreFilePath(m_semName).c_str());
  }
  void Create(unsigned count, mode_t mode = 0600) {
    m_sem = ::sem_open(m_semName.c_str(), O_CREAT | O_EXCL, mode, count);
    ASSERT_NE(m_sem, SEM_FAILED);
  }
  int Count() {
    int value = -1;
    ::sem_getvalue(m_sem, &value);
    return value;
  }
  // PosixNamedEvents().Open of the event in a child process of user uid (this
  // process's own, or any other when it runs as root).
  struct ChildOpen {
    bool ran = false;
    bool opened = false;
    std::vector<std::string> logged;
  };
  ChildOpen OpenAs(uid_t uid) {
    ChildOpen got;
    int fds[2];
    if (::pipe(fds) != 0) return got;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string report;
      if (uid == ::geteuid() || (::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0)) {
        g_logged.clear();
        NamedEvent* event = PosixNamedEvents().Open(m_eventName);
        report = event != nullptr ? "opened\n" : "refused\n";
        for (const std::string& line : g_logged) report += line + "\n";
      }
      const bool written = ::write(fds[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      ::_exit(written && !report.empty() ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return got;
    got.ran = true;
    size_t at = text.find('\n');
    got.opened = text.compare(0, at, "opened") == 0;
    while (at != std::string::npos && at + 1 < text.size()) {
      size_t next = text.find('\n', at + 1);
      got.logged.push_back(text.substr(at + 1, next - at - 1));
      at = next;
    }
    return got;
  }

  std::string m_semName;
  std::u16string m_eventName;
  sem_t* m_sem = SEM_FAILED;
};

TEST_F(PosixEventTest, OpenFindsOnlyAnExistingSemaphore) {
  INamedEvents& events = PosixNamedEvents();
  EXPECT_EQ(events.Open(m_eventName), nullptr);
  EXPECT_EQ(::sem_open(m_semName.c_str(), 0), SEM_FAILED) << "opening must not create the semaphore";
  Create(0);
  NamedEvent* event = events.Open(m_eventName);
  ASSERT_NE(event, nullptr);
  events.Close(event);
}

// An event the caller cannot open for reading and writing (which posting and
// waiting need) is refused with a line saying why, unlike a missing one.
TEST_F(PosixEventTest, OpenFailureIsLogged) {
  const bool root = ::geteuid() == 0;
  const uid_t kNobody = 65534;
  const struct {
    const char* what;
    const char* skip;  // why the row cannot run here, or null
    uid_t owner;       // of the semaphore
    mode_t mode;
    uid_t caller;      // the user that opens it
  } cases[] = {
      {"the caller's own, read-only", nullptr, root ? kNobody : ::geteuid(), 0400, root ? kNobody : ::geteuid()},
      {"root's, readable by all, for another user", root ? nullptr : "only root can make a semaphore of root's", 0,
       0644, kNobody},
  };
  corvtest::SkippedRows skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.skip != nullptr) {
      skipped.Add(c.what, c.skip);
      continue;
    }
    Remove();
    ASSERT_NO_FATAL_FAILURE(Create(0, c.mode));
    const std::string file = SemaphoreFilePath(m_semName);
    if (c.owner != ::geteuid()) {
      ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    }
    ChildOpen got = OpenAs(c.caller);
    ASSERT_TRUE(got.ran);
    EXPECT_FALSE(got.opened);
    ASSERT_EQ(got.logged.size(), 1u);
    EXPECT_EQ(got.logged[0],
              "corvvss: refused the event semaphore " + file +
                  ": it cannot be opened for reading and writing (" + std::strerror(EACCES) + ").");
  }
  if (skipped.Any()) GTEST_SKIP() << skipped.Text();
}

TEST_F(PosixEventTest, SetAndWaitMoveTheCount) {
  struct {
    const char* what;
    unsigned before;
    bool set;  // else wait
    uint32_t waitMs;
    uint32_t waitResult;
    int after;
  } cases[] = {
      {"set on an unsignalled event", 0, true, 0, 0, 1},
      {"set on a set event stays set once", 1, true, 0, 0, 1},
      {"set leaves a count its owner made", 3, true, 0, 0, 3},
      {"wait on a set event takes the signal", 1, false, 1000, WAIT_OBJECT_0, 0},
      {"wait takes one signal of two", 2, false, 1000, WAIT_OBJECT_0, 1},
      {"wait on an unsignalled event times out", 0, false, 30, WAIT_TIMEOUT, 0},
      {"a zero wait only looks", 0, false, 0, WAIT_TIMEOUT, 0},
  };
  INamedEvents& events = PosixNamedEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Remove();
    Create(c.before);
    NamedEvent* event = events.Open(m_eventName);
    ASSERT_NE(event, nullptr);
    if (c.set) {
      EXPECT_TRUE(events.Set(event));
    } else {
      EXPECT_EQ(events.Wait(event, c.waitMs), c.waitResult);
    }
    events.Close(event);
    EXPECT_EQ(Count(), c.after);
  }
}

// Only a semaphore made by this user or root, that nobody else may write, is
// opened; anything else under the name is refused at once, with a line saying why.
TEST_F(PosixEventTest, OpenRefusesWhatOthersMayHaveMade) {
  const bool root = ::geteuid() == 0;
  const std::string file = SemaphoreFilePath(m_semName);
  const std::string target = file + "-target";
  const uid_t kKeep = static_cast<uid_t>(-1);
  // The folder of kHardLink's file: on the semaphores' file system, as a hard link needs.
  const std::string folder = file + "-folder";
  const std::string linked = folder + "/event";
  enum Kind { kSemaphore, kLinkToSemaphore, kFifo, kEmptyFile, kHardLink };
  struct {
    const char* what;
    const char* skip;  // why the row cannot run here, or null
    Kind kind;
    mode_t mode;          // of what is under the name
    uid_t owner;          // its owner; kKeep: this user
    const char* refusal;  // a fragment of the logged reason; "" when it opens
  } cases[] = {
      {"this user's, owner-only", nullptr, kSemaphore, 0600, kKeep, ""},
      {"this user's, readable by all", nullptr, kSemaphore, 0644, kKeep, ""},
      {"writable by all", nullptr, kSemaphore, 0666, kKeep, "mode 0666"},
      {"writable by its group", nullptr, kSemaphore, 0620, kKeep, "mode 0620"},
      {"made by another user", root ? nullptr : "only root can give a file to another user", kSemaphore, 0600,
       65534, "owned by uid 65534"},
      {"a symbolic link to this user's semaphore", nullptr, kLinkToSemaphore, 0600, kKeep, "symbolic link"},
      {"a FIFO", nullptr, kFifo, 0600, kKeep, "not a semaphore"},
      {"an empty file", nullptr, kEmptyFile, 0600, kKeep, "not a semaphore"},
      // Owner and mode pass: the file is this user's (root's, when root runs it).
      {"a hard link to a file of this user's in a folder of its own", nullptr, kHardLink, 0644, kKeep,
       "2 names (hard links)"},
  };
  INamedEvents& events = PosixNamedEvents();
  corvtest::SkippedRows skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.skip != nullptr) {
      skipped.Add(c.what, c.skip);
      continue;
    }
    Remove();
    ::unlink(target.c_str());
    g_logged.clear();
    switch (c.kind) {
      case kSemaphore:
      case kLinkToSemaphore:
        ASSERT_NO_FATAL_FAILURE(Create(0));
        ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
        if (c.owner != kKeep) {
          ASSERT_EQ(::chown(file.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        }
        if (c.kind == kLinkToSemaphore) {
          // The target is a sound semaphore of this user's: only the link is wrong.
          ASSERT_EQ(::rename(file.c_str(), target.c_str()), 0);
          ASSERT_EQ(::symlink(target.c_str(), file.c_str()), 0);
        }
        break;
      case kFifo:
        ASSERT_EQ(::mkfifo(file.c_str(), c.mode), 0);
        break;
      case kEmptyFile: {
        int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        ASSERT_GE(fd, 0);
        ::close(fd);
        break;
      }
      case kHardLink: {
        ::unlink(linked.c_str());
        ::rmdir(folder.c_str());
        ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
        int fd = ::open(linked.c_str(), O_RDWR | O_CREAT | O_EXCL, c.mode);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(sizeof(sem_t))), 0);
        ::close(fd);
        ASSERT_EQ(::chmod(linked.c_str(), c.mode), 0);
        ASSERT_EQ(::link(linked.c_str(), file.c_str()), 0);
        break;
      }
    }
    auto start = std::chrono::steady_clock::now();
    NamedEvent* event = events.Open(m_eventName);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    if (c.refusal[0] == '\0') {
      ASSERT_NE(event, nullptr);
      // The semaphore opened is the one made under the name.
      EXPECT_TRUE(events.Set(event));
      EXPECT_EQ(Count(), 1);
      EXPECT_EQ(events.Wait(event, 0), WAIT_OBJECT_0);
      EXPECT_EQ(Count(), 0);
      events.Close(event);
      EXPECT_TRUE(g_logged.empty()) << g_logged.front();
      continue;
    }
    EXPECT_EQ(event, nullptr);
    if (event != nullptr) events.Close(event);
    ASSERT_EQ(g_logged.size(), 1u);
    EXPECT_EQ(g_logged[0].find("corvvss: refused the event semaphore " + file + ": "), 0u) << g_logged[0];
    EXPECT_NE(g_logged[0].find(c.refusal), std::string::npos) << g_logged[0];
  }
  ::unlink(target.c_str());
  ::unlink(linked.c_str());
  ::rmdir(folder.c_str());
  if (skipped.Any()) GTEST_SKIP() << skipped.Text();
}

TEST_F(PosixEventTest, MissingSemaphoreIsNotLogged) {
  EXPECT_EQ(PosixNamedEvents().Open(m_eventName), nullptr);
  EXPECT_TRUE(g_logged.empty());
}

}  // namespace
}  // namespace corv
