// Files as the programs use them: existence, deletion, reading as lines,
// modification time, and searching a name in one folder.
#ifndef CORVBASE_MP_FILE_H_
#define CORVBASE_MP_FILE_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

class CMpFile {
 public:
  // 1 when something exists at path (a file, a folder, ...), 0 otherwise.
  static int FileExist(const std::string& path);
  // Deletes the file; 0 when it is gone afterwards (a missing file included), else -1.
  static int DelFile(const std::string& path);
  // Reads a regular file as lines without their line ends ("\n" or "\r\n"); a last
  // line without a line end counts. lines is emptied first. 0 or -1 (also for a
  // file past kMaxLineFileBytes or kMaxLineFileLines, file_lines.h).
  static int ReadFile(const std::string& path, std::vector<std::string>& lines);
  // Modification time of path in seconds since the epoch. 0 or -1.
  static int GetlLastModifyTime(const std::string& path, int64_t& time);
};

// 1 when name can only name an entry directly inside a folder: not empty, not "."
// or "..", and holding no "/" and no zero byte; 0 otherwise. A name that passes
// cannot lead out of the folder it is joined to.
int IsPlainFileName(const std::string& name);

// Finds a file by name in one folder. Safe to use from several threads.
class CFileSearcher {
 public:
  CFileSearcher() = default;
  void SetPath(const std::string& folder);
  std::string GetPath() const;
  // 1 when folder/name is a regular file (fullPath set to it), else 0. A name that
  // holds "/" or is "." or ".." is never found: the search stays in the folder.
  int Search(const std::string& name, std::string& fullPath) const;

 private:
  mutable std::mutex m_lock;
  std::string m_path;
};

#endif  // CORVBASE_MP_FILE_H_
