// Line files that programs and scripts exchange: whole files written as lines,
// a script's input file and its result files in the installation's tmp folder.
#ifndef CORVBASE_IPC_FILE_H_
#define CORVBASE_IPC_FILE_H_

#include <string>
#include <vector>

class CIPCFile {
 public:
  // Replaces the file with the lines, each followed by "\n", atomically. A new file
  // is owner-only (0600); a file that existed keeps its permission bits. 0 or -1.
  static int WriteFile(const std::string& path, const std::vector<std::string>& lines);
  // Replaces the file with text as its content: the same bytes as a one-line list
  // (a "\n" is added unless text is empty or already ends with one).
  static int WriteFile(const std::string& path, const std::string& text);
  // Reads the file as lines without line ends (as CMpFile::ReadFile). 0 or -1.
  static int ReadFile(const std::string& path, std::vector<std::string>& lines);

  // A script run with unique id ID finds its parameter text in the tmp folder in
  // the file "input_tmp" + ID (owner-only; the script removes it once read).
  // The id may hold letters, digits, "_" and "-" only. 0 or -1.
  static int WriteInput(const std::string& uniqueId, const std::string& param);
  static std::string InputFileName(const std::string& uniqueId);
  // Reads the product script's result file: the file of that name in the tmp
  // folder (the caller passes "result_tmp" + ID). 0 or -1.
  static int ReadResult(const std::string& fileName, std::vector<std::string>& lines);
  // Reads a user script's result file "RST" + ID + ".txt" in the tmp folder. 0 or -1.
  static int ReadOldResult(const std::string& uniqueId, std::vector<std::string>& lines);
};

#endif  // CORVBASE_IPC_FILE_H_
