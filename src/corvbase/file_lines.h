// Reading files: a regular file opened for reading, whole files, and text files
// as lines (shared by CMpFile and CIPCFile).
#ifndef CORVBASE_FILE_LINES_H_
#define CORVBASE_FILE_LINES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// A regular file opened for reading, closed with the object.
class CFileReader {
 public:
  CFileReader() = default;
  ~CFileReader();
  CFileReader(const CFileReader&) = delete;
  CFileReader& operator=(const CFileReader&) = delete;

  // Opens path (symbolic links followed) when it names a regular file; a FIFO or
  // a device there is refused without waiting for a writer. 0, or -1 with errno
  // telling why (EISDIR for a folder, EINVAL for another kind of file, else the
  // system's error). A reader holds one file: Open closes the one before.
  int Open(const std::string& path);
  // The status of the open descriptor, taken when it was opened: it belongs to the
  // bytes read even when another process replaces the file meanwhile.
  const struct stat& Status() const { return m_status; }
  int64_t Size() const { return static_cast<int64_t>(m_status.st_size); }
  // Reads at most length bytes, resumed after a signal interrupted it. The count
  // read, 0 at the end of the file, -1 on an error (errno).
  ssize_t Read(void* buffer, size_t length);
  void Close();

 private:
  int m_fd = -1;
  struct stat m_status = {};
};

// Largest file read as lines (bigger files are refused, not cut).
constexpr size_t kMaxLineFileBytes = 64u * 1024 * 1024;
// Most lines a text is split into (more are refused, not cut), so that a file of
// mostly line ends costs no more memory than its bytes: one string per line is
// dozens of bytes, a line end one. Far above any file the product reads as lines
// (nginx.conf, a script's result file, a command's output).
constexpr size_t kMaxLineFileLines = 1024u * 1024;

// Reads a regular file (symbolic links followed) into lines without "\n" or "\r\n".
// lines is emptied first. 0, or -1 (errno EFBIG past kMaxLineFileBytes or
// kMaxLineFileLines, lines empty).
int ReadFileLines(const std::string& path, std::vector<std::string>& lines);

// Reads a regular file whole (through CFileReader). 0, or -1 with errno telling
// why (EISDIR for a folder, EINVAL for another kind of file, EFBIG past
// kMaxLineFileBytes, else the system's error). info, when given, gets the status of the
// descriptor the bytes were read through, so that it belongs to those bytes even
// when another process replaces the file meanwhile. Room for the file's size is
// taken before reading and the read buffer is wiped, so a file that does not grow
// meanwhile leaves no copy of its bytes but data (which the caller wipes when it
// holds a secret).
int ReadWholeFile(const std::string& path, std::string& data, struct stat* info = nullptr);

// Appends the lines of data, without "\n" or "\r\n", to lines. 0, or -1 (errno
// EFBIG, lines untouched) when data holds more than kMaxLineFileLines lines: they
// are counted before any is stored.
int SplitLines(const std::string& data, std::vector<std::string>& lines);

#endif  // CORVBASE_FILE_LINES_H_
