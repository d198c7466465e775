// Folders of an installation root reached through descriptors: each folder below
// the root is opened relative to its parent's descriptor without following a
// link (O_NOFOLLOW | O_DIRECTORY), and every file step (make, write, rename,
// delete) is an *at() call relative to the descriptor of the folder it changes.
// A symbolic link anywhere below the root (a folder of the layout replaced by a
// link to another folder, by the root's owner or by a program it ran) is never
// followed: what lies behind it is not the installation's, and is left alone.
#ifndef CORVRECORD_TREE_H_
#define CORVRECORD_TREE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace CorvRecord {

// An open folder; closed when it goes. Move-only.
class CFolder {
 public:
  CFolder() = default;
  explicit CFolder(int fd) : m_fd(fd) {}
  ~CFolder();
  CFolder(CFolder&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
  CFolder& operator=(CFolder&& other) noexcept;
  CFolder(const CFolder&) = delete;
  CFolder& operator=(const CFolder&) = delete;

  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

 private:
  int m_fd = -1;
};

// What lies at a name.
enum class Kind { kAbsent, kLink, kFolder, kFile, kOther };

// The folder at an absolute path (its parents may be links: the path an operator
// gave; the folder itself may not be one). 0, or an errno value.
int OpenPath(const std::string& path, CFolder& out);

// The folder rel below root ("." root itself: a second descriptor of it), each
// component opened without following a link. 0, or an errno value (ELOOP or
// ENOTDIR where a component is a link or no folder, ENOENT where one is missing).
int OpenBelow(const CFolder& root, const std::string& rel, CFolder& out);

// What is at name in folder, not following a link (st, when given, its status).
Kind KindAt(const CFolder& folder, const std::string& name, struct stat* st = nullptr);

// The names in folder but "." and "..", sorted bytewise. 0, or an errno value.
int Entries(const CFolder& folder, std::vector<std::string>& names);

// Removes name in folder: a file or link (unlinkat), or a folder with all it holds
// (its own entries removed the same way, never through a link). 0 when it is gone
// (also when it was not there), or an errno value.
int RemoveTree(const CFolder& folder, const std::string& name);

// Writes text into the new file name in folder (mode, whatever the umask; a file
// there before is replaced, a link there is not followed) and flushes it to the
// disk. 0, or an errno value.
int WriteFileAt(const CFolder& folder, const std::string& name, const std::string& text, mode_t mode);

// At most most bytes of the file name in folder (no link) into text, its status
// into st. 0, ENOENT where there is none, EFBIG where it is larger, or another
// errno value.
int ReadFileAt(const CFolder& folder, const std::string& name, size_t most, std::string& text, struct stat& st);

// The parent of rel ("." for a name directly below the root) and its last component.
std::string ParentOf(const std::string& rel);
std::string NameOf(const std::string& rel);

// path made absolute without resolving a link: "." and empty components dropped,
// ".." taking the one before it (as cmake's ABSOLUTE does).
std::string LexicalAbsolute(const std::string& path);

// The real path of path (every link resolved). false when it cannot be had.
bool RealPath(const std::string& path, std::string& real);

}  // namespace CorvRecord

#endif  // CORVRECORD_TREE_H_
