/*
 * Serializes installs and removals of a root on an fcntl write lock over the whole lock file. Take
 * polls a non-waiting F_SETLK until the caller's clock passes the deadline, then checks that the
 * name still leads to the file it locked, and keeps that one descriptor, since its close releases
 * the lock. LockedBy asks which process holds the lock, and MakeLockFile creates the file and
 * narrows its mode.
 */
#include "tools/corvrecord/root_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace CorvRecord {

namespace {

const int64_t kPollMs = 20;

struct flock WholeFile(short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return lock;
}

}  // namespace

CRootLock::~CRootLock() { Release(); }

void CRootLock::Release() {
  if (m_fd >= 0) ::close(m_fd);
  m_fd = -1;
}

int CRootLock::Take(const CFolder& folder, const std::string& name, bool create, const std::function<int64_t()>& clock,
                    int64_t deadline) {
  Release();
  const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = ::openat(folder.Fd(), name.c_str(), flags, 0600);
  if (fd < 0) return errno;
  struct flock lock = WholeFile(F_WRLCK);
  // F_SETLK never waits, so polling is what lets the caller's clock bound the wait. EAGAIN or
  // EACCES (the lock is held elsewhere; platforms report either) and EINTR are retried, and past
  // the deadline they become ETIMEDOUT. Any other error is returned as it is.
  while (::fcntl(fd, F_SETLK, &lock) != 0) {
    const int err = errno;
    if ((err != EAGAIN && err != EACCES && err != EINTR) || clock() >= deadline) {
      ::close(fd);
      return err == EAGAIN || err == EACCES || err == EINTR ? ETIMEDOUT : err;
    }
    // 20 ms is 20,000,000 ns, within tv_nsec's range below one second.
    struct timespec pause = {0, kPollMs * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  struct stat held, named;
  // A removal may have deleted or replaced the name while this process waited; a device or inode
  // mismatch means the lock guards nothing, so ESTALE.
  if (::fstat(fd, &held) != 0 || ::fstatat(folder.Fd(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    ::close(fd);
    return ESTALE;
  }
  m_fd = fd;
  return 0;
}

bool LockedBy(const CFolder& folder, const std::string& name, pid_t pid) {
  const int fd = ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  struct flock lock = WholeFile(F_WRLCK);
  // F_GETLK reports a conflicting lock with its owner's pid; a lock held by this very process does
  // not conflict and reads as F_UNLCK.
  const bool held = ::fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK && lock.l_pid == pid;
  ::close(fd);
  return held;
}

int MakeLockFile(const CFolder& folder, const std::string& name) {
  const int fd = ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  struct stat st;
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  // Only a file this user owns is changed, since fchmod on another user's file would fail.
  if (err == 0 && st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) err = errno;
  ::close(fd);
  return err;
}

}  // namespace CorvRecord
