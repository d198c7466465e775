#include "corvbase/atomic_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <vector>

#include "corvbase/mp_string.h"

namespace {

std::atomic<AtomicWriteFaultFn> g_fault{nullptr};

// ".NAME" + kTempMark + kTempRandom characters of mkostemp's alphabet.
const char kTempMark[] = ".tmp";
const size_t kTempMarkLength = sizeof(kTempMark) - 1;
const size_t kTempRandom = 6;
// Tries at a temporary file that a cleaner removed before the writer locked it.
const int kTempAttempts = 8;

bool WriteAll(int fd, const char* p, size_t len) {
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    len -= static_cast<size_t>(n);
  }
  return true;
}

std::string FolderOf(const std::string& path) {
  std::string::size_type slash = path.find_last_of('/');
  return (slash == std::string::npos) ? "." : (slash == 0 ? "/" : path.substr(0, slash));
}

int SyncFolder(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return -1;
  int rc = ::fsync(dfd);
  int saved = errno;
  ::close(dfd);
  errno = saved;
  return rc == 0 ? 0 : -1;
}

int LockRetrying(int fd, int operation) {
  int rc;
  while ((rc = ::flock(fd, operation)) != 0 && errno == EINTR) {
  }
  return rc;
}

// Whether name has the form of this writer's temporary files.
bool IsTempName(const char* name) {
  const size_t length = std::strlen(name);
  if (length < 2 + kTempMarkLength + kTempRandom || name[0] != '.') return false;
  if (std::memcmp(name + length - kTempRandom - kTempMarkLength, kTempMark, kTempMarkLength) != 0) return false;
  for (size_t i = length - kTempRandom; i < length; ++i) {
    const char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Removes the abandoned temporary files of dir (see the header). Best effort:
// whatever cannot be proven abandoned, or removed, stays.
void RemoveAbandonedTemps(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  DIR* folder = ::fdopendir(dfd);
  if (folder == nullptr) {
    ::close(dfd);
    return;
  }
  const uid_t me = ::geteuid();
  while (struct dirent* entry = ::readdir(folder)) {
    const char* name = entry->d_name;
    if (!IsTempName(name)) continue;
    struct stat seen;
    if (::fstatat(dfd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != me) {
      continue;
    }
    int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held;
    // A live writer holds its file locked; only a file nobody holds is taken. The
    // name must still be that file once it is ours, so that nothing else is removed.
    if (::fstat(fd, &held) == 0 && SameFile(held, seen) && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat now;
      if (::fstatat(dfd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && SameFile(now, held)) ::unlinkat(dfd, name, 0);
    }
    ::close(fd);  // releases the lock, after the removal
  }
  ::closedir(folder);
}

// A new temporary file from tmpl (its name in name), held locked for the life of
// the descriptor. -1 (errno) on failure.
int CreateLockedTemp(const std::string& tmpl, std::vector<char>& name) {
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    name.assign(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return -1;
    if (LockRetrying(fd, LOCK_EX) != 0) return fd;  // no locks here: no cleaner can take it either
    // A cleaner that took the file between its creation and the lock has removed it.
    struct stat st;
    if (::fstat(fd, &st) == 0 && st.st_nlink > 0) return fd;
    ::close(fd);
  }
  errno = EAGAIN;
  return -1;
}

}  // namespace

void SetAtomicWriteFaultHook(AtomicWriteFaultFn fn) { g_fault.store(fn, std::memory_order_release); }

bool FileStepFault(AtomicWriteStep step) {
  AtomicWriteFaultFn fn = g_fault.load(std::memory_order_acquire);
  if (fn != nullptr && fn(step)) {
    errno = EIO;
    return true;
  }
  return false;
}

int AtomicWriteFile(const std::string& path, const std::string& data, mode_t mode, bool* placed) {
  if (placed != nullptr) *placed = false;
  if (path.empty() || path.back() == '/') return -1;
  const std::string dir = FolderOf(path);
  std::string::size_type slash = path.find_last_of('/');
  std::string base = (slash == std::string::npos) ? path : path.substr(slash + 1);

  std::string tmpl = (dir == "/" ? "" : dir) + "/." + base + kTempMark + std::string(kTempRandom, 'X');
  std::vector<char> tmp;
  if (FileStepFault(kAtomicOpenTemp)) return -1;
  RemoveAbandonedTemps(dir);
  int fd = CreateLockedTemp(tmpl, tmp);
  if (fd < 0) return -1;

  // The descriptor, and with it the lock, stays open until the temporary name is
  // gone (renamed or removed).
  bool ok = ::fchmod(fd, mode & 07777) == 0;
  ok = ok && !FileStepFault(kAtomicWrite) && WriteAll(fd, data.data(), data.size());
  ok = ok && !FileStepFault(kAtomicSyncFile) && ::fsync(fd) == 0;
  ok = ok && !FileStepFault(kAtomicRename) && ::rename(tmp.data(), path.c_str()) == 0;
  if (!ok) {
    int saved = errno;
    ::unlink(tmp.data());
    ::close(fd);
    errno = saved;
    return -1;
  }
  ::close(fd);  // the data is flushed already; nothing is left to report
  if (placed != nullptr) *placed = true;

  // The rename is durable only once the folder is flushed.
  if (FileStepFault(kAtomicSyncDir)) return -1;
  return SyncFolder(dir);
}

int SyncFileAndFolder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  int rc = ::fsync(fd);
  int saved = errno;
  ::close(fd);
  if (rc != 0) {
    errno = saved;
    return -1;
  }
  return SyncFolder(FolderOf(path));
}

namespace {

// A folder lock's hold (or wait for it) in the registry: the folder's inode and the thread.
struct FolderHold {
  dev_t dev;
  ino_t ino;
  std::thread::id thread;
  bool operator<(const FolderHold& other) const {
    return std::tie(dev, ino, thread) < std::tie(other.dev, other.ino, other.thread);
  }
};

// What a fork's child needs to let go of another thread's hold: its object and
// descriptor (the object sets its descriptor only once the lock is granted).
struct FolderHolder {
  CFolderLock* lock;
  int fd;
};

using FolderHoldMap = std::map<FolderHold, FolderHolder>;

std::atomic<FolderLockLogFn> g_folderLockLog{nullptr};

// The registry (atomic_file.h) and its mutex. The map is made at load (below) in
// storage of its own and never destroyed, so that a lock let go while the process
// ends (on a thread still running then) still finds it; it holds memory only for
// the holds it has, and none once all are let go (as when this library is unloaded,
// which also removes the fork handlers registered here with the library).
std::mutex g_folderHoldsLock;
FolderHoldMap& FolderHolds();

// The lock's one line about a hold that is not taken (atomic_file.h).
void LogNotTaken(const std::string& folder, int error) {
  const FolderLockLogFn log = g_folderLockLog.load(std::memory_order_acquire);
  if (log == nullptr) return;
  const std::string line =
      "The lock of folder " + LogField(folder, 1024) +
      (error == EDEADLK ? " is not taken again: the thread that holds it asked for it a second time (a fault of the "
                          "program; the first hold stays)."
                        : " is not taken: " + std::string(std::strerror(error)) + " (errno " +
                              std::to_string(error) + ").");
  log(line.c_str());
}

}  // namespace

void SetFolderLockLog(FolderLockLogFn fn) { g_folderLockLog.store(fn, std::memory_order_release); }

namespace {

// pthread_atfork's handlers of the registry (atomic_file.h): the mutex is held
// over the fork, so that the map is whole on both sides.
void BeforeFork() { g_folderHoldsLock.lock(); }

void AfterForkInParent() { g_folderHoldsLock.unlock(); }

void AfterForkInChild() {
  // The child's one thread: the forking thread, which locked the mutex before the fork.
  const std::thread::id me = std::this_thread::get_id();
  FolderHoldMap& holds = FolderHolds();
  for (auto it = holds.begin(); it != holds.end();) {
    if (it->first.thread == me) {
      ++it;
      continue;
    }
    // The parent's descriptor keeps its lock. The object (on a stack no thread of
    // the child runs) is not written: its entry's absence tells it the descriptor
    // is no longer its own.
    ::close(it->second.fd);
    it = holds.erase(it);
  }
  g_folderHoldsLock.unlock();
}

FolderHoldMap& FolderHolds() {
  alignas(FolderHoldMap) static unsigned char storage[sizeof(FolderHoldMap)];
  static FolderHoldMap* const holds = [] {
    ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    return new (storage) FolderHoldMap();
  }();
  return *holds;
}

// Made when the library is loaded, before any thread takes a lock or forks: a
// fork while another thread makes it would copy its half-made state (and the
// guard of its making) into a child that nothing finishes.
[[maybe_unused]] const bool g_folderHoldsMade = (FolderHolds(), true);

}  // namespace

CFolderLock::CFolderLock(const std::string& filePath) { Take(FolderOf(filePath), LOCK_EX); }

CFolderLock::CFolderLock(const std::string& folder, Mode mode) { Take(folder, mode == kShared ? LOCK_SH : LOCK_EX); }

void CFolderLock::Take(const std::string& folder, int operation) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  struct stat st;
  int error = 0;
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    error = errno;
  } else if (!Register(st, fd)) {
    error = EDEADLK;  // this thread holds it: the lock below would wait for ever
  } else if (LockRetrying(fd, operation) != 0) {
    error = errno;
    Unregister();
  }
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    m_error = error;
    LogNotTaken(folder, error);
    errno = error;
    return;
  }
  m_fd = fd;
  m_error = 0;
}

bool CFolderLock::Register(const struct stat& st, int fd) {
  const FolderHold hold = {st.st_dev, st.st_ino, std::this_thread::get_id()};
  FolderHoldMap& holds = FolderHolds();
  std::lock_guard<std::mutex> guard(g_folderHoldsLock);
  if (!holds.emplace(hold, FolderHolder{this, fd}).second) return false;
  m_dev = hold.dev;
  m_ino = hold.ino;
  m_thread = hold.thread;
  return true;
}

bool CFolderLock::Unregister() {
  FolderHoldMap& holds = FolderHolds();
  std::lock_guard<std::mutex> guard(g_folderHoldsLock);
  const auto it = holds.find(FolderHold{m_dev, m_ino, m_thread});
  // Another object's entry under the same key is a new thread's of a fork's child.
  if (it == holds.end() || it->second.lock != this) return false;
  holds.erase(it);
  return true;
}

CFolderLock::~CFolderLock() {
  if (m_fd < 0) return;
  // Out of the registry while the descriptor still keeps the inode from reuse. A
  // hold that a fork's child forgot has its descriptor closed there already.
  if (Unregister()) ::close(m_fd);  // closing releases the lock
}
