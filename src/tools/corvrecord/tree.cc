/*
 * Works on folders through descriptors. OpenBelow walks a relative path one component at a time
 * from a parent descriptor, never following a link. KindAt, Entries, RemoveTree and the file read
 * and write helpers all act relative to such a CFolder. The path helpers split or normalize
 * strings without touching the disk, except RealPath and the current folder LexicalAbsolute may
 * read.
 */
#include "tools/corvrecord/tree.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>

namespace CorvRecord {

namespace {

// With O_DIRECTORY and O_NOFOLLOW, a link as the last component fails (ELOOP) instead of being
// entered.
const int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

CFolder::~CFolder() {
  if (m_fd >= 0) ::close(m_fd);
}

CFolder& CFolder::operator=(CFolder&& other) noexcept {
  if (this != &other) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = other.m_fd;
    other.m_fd = -1;
  }
  return *this;
}

int OpenPath(const std::string& path, CFolder& out) {
  const int fd = ::open(path.c_str(), kFolderFlags);
  if (fd < 0) return errno;
  out = CFolder(fd);
  return 0;
}

int OpenBelow(const CFolder& root, const std::string& rel, CFolder& out) {
  // Reopening "." gives out a descriptor of its own, so the caller's root stays open and
  // independent.
  int fd = ::openat(root.Fd(), ".", kFolderFlags);
  if (fd < 0) return errno;
  CFolder at(fd);
  if (rel != ".") {
    size_t start = 0;
    // For example, "lib/corvagent" opens lib from root, then corvagent from lib. An empty
    // component, as in "a//b", asks openat for "" and fails.
    while (start <= rel.size()) {
      const size_t slash = rel.find('/', start);
      const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
      fd = ::openat(at.Fd(), part.c_str(), kFolderFlags);
      if (fd < 0) return errno;
      // The move assignment closes the previous component's descriptor.
      at = CFolder(fd);
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
  }
  out = std::move(at);
  return 0;
}

Kind KindAt(const CFolder& folder, const std::string& name, struct stat* st) {
  struct stat own;
  struct stat* s = st != nullptr ? st : &own;
  if (::fstatat(folder.Fd(), name.c_str(), s, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kAbsent;
  if (S_ISLNK(s->st_mode)) return Kind::kLink;
  if (S_ISDIR(s->st_mode)) return Kind::kFolder;
  if (S_ISREG(s->st_mode)) return Kind::kFile;
  return Kind::kOther;
}

int Entries(const CFolder& folder, std::vector<std::string>& names) {
  names.clear();
  // fdopendir takes over the descriptor and closedir closes it, so a fresh one is opened and
  // folder's own descriptor is left untouched.
  const int fd = ::openat(folder.Fd(), ".", kFolderFlags);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  // readdir returns null both at the end and on error; errno reset to 0 tells the two apart.
  errno = 0;
  while (struct dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  // Sorting gives a stable bytewise order whatever order the file system lists in.
  std::sort(names.begin(), names.end());
  return err;
}

int RemoveTree(const CFolder& folder, const std::string& name) {
  struct stat st;
  // The status is read without following links, so a link is unlinked itself and never descended
  // into.
  const Kind kind = KindAt(folder, name, &st);
  if (kind == Kind::kAbsent) return 0;
  if (kind == Kind::kFolder) {
    const int fd = ::openat(folder.Fd(), name.c_str(), kFolderFlags);
    if (fd < 0) return errno;
    CFolder sub(fd);
    std::vector<std::string> names;
    int err = Entries(sub, names);
    // After the first failure, no further entries are attempted and the folder stays.
    for (const std::string& n : names) {
      if (err == 0) err = RemoveTree(sub, n);
    }
    if (err != 0) return err;
  }
  // ENOENT counts as success: a name gone meanwhile is removed all the same.
  if (::unlinkat(folder.Fd(), name.c_str(), kind == Kind::kFolder ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT) {
    return errno;
  }
  return 0;
}

int WriteFileAt(const CFolder& folder, const std::string& name, const std::string& text, mode_t mode) {
  // A link at the name would make the O_NOFOLLOW open fail, so the link itself is removed first.
  if (KindAt(folder, name) == Kind::kLink && ::unlinkat(folder.Fd(), name.c_str(), 0) != 0) return errno;
  const int fd = ::openat(folder.Fd(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  size_t done = 0;
  int err = 0;
  while (done < text.size() && err == 0) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A short write continues from where it stopped; EINTR is retried.
    if (n < 0 && errno != EINTR) err = errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  // The open mode is masked by the umask and ignored for a file already there, so fchmod sets it
  // exactly.
  if (err == 0 && ::fchmod(fd, mode) != 0) err = errno;
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  return err;
}

int ReadFileAt(const CFolder& folder, const std::string& name, size_t most, std::string& text, struct stat& st) {
  text.clear();
  // O_NONBLOCK keeps the open of a FIFO from hanging; anything not regular is refused with EINVAL.
  const int fd = ::openat(folder.Fd(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = 0;
  if (::fstat(fd, &st) != 0) {
    err = errno;
  } else if (!S_ISREG(st.st_mode)) {
    err = EINVAL;
  }
  char buf[8192];
  while (err == 0) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) err = errno;
    if (n <= 0) break;
    // EFBIG once the total would pass most. With most 10, a 12-byte file gives EFBIG.
    if (text.size() + static_cast<size_t>(n) > most) err = EFBIG;
    if (err == 0) text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return err;
}

std::string ParentOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  // "a/b/c" gives "a/b"; "c" gives ".".
  return slash == std::string::npos ? "." : rel.substr(0, slash);
}

std::string NameOf(const std::string& rel) {
  const size_t slash = rel.rfind('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// In /home, "a/../b/./c" gives "/home/b/c". A ".." at the top stays at "/". If getcwd fails, a
// relative path is joined as if it began at "/".
std::string LexicalAbsolute(const std::string& path) {
  std::string full = path;
  if (full.empty() || full[0] != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) full = std::string(cwd) + "/" + full;
  }
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= full.size()) {
    const size_t slash = full.find('/', start);
    const std::string part = full.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out.empty() ? "/" : out;
}

bool RealPath(const std::string& path, std::string& real) {
  // With a null buffer, realpath allocates the result, and it is freed after copying.
  char* r = ::realpath(path.c_str(), nullptr);
  if (r == nullptr) return false;
  real = r;
  ::free(r);
  return true;
}

}  // namespace CorvRecord
