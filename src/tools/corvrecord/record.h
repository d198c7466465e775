// The installation's record of what `cmake --install` laid out in a root:
// ROOT/lib/corvagent/install_manifest.txt. Every install writes it (install.h)
// and the removal removes by it (removal.h); this is its one reader and writer.
//
// Its form:
//   "# corvagent installation record, version 2"   its first line; further lines beginning with "#" are comments
//   root<TAB>PATH     the root's real path when it was installed (a record names the root it belongs to)
//   prefix<TAB>PATH   a path the root was installed by, as given (a symbolic link to it is removed with it)
//   folder<TAB>PATH   a folder an install made (PATH relative to the root, "." the root itself)
//   file<TAB>PATH     a file an install writes
//   end<TAB>N         its last line: N, the number of lines above that are not comments
// every line ended by a line feed, so that a record cut short (no end line, or a last line without its line
// feed), edited as text (CRLF), holding a line no record holds, or naming a path that leads out of the root is
// told from a whole one. A record of the first version (its first line kEarlierFirstLine; no root and end
// lines, "tree" beside "folder") cannot be told whole: the install takes its lines and writes it anew, the
// removal refuses it.
//
// Pure functions on strings, safe on any input (fuzzed by corvrecord_record_fuzz).
#ifndef CORVRECORD_RECORD_H_
#define CORVRECORD_RECORD_H_

#include <cstddef>
#include <string>
#include <vector>

namespace CorvRecord {

extern const char kRecordFirstLine[];
extern const char kEarlierFirstLine[];

// The record's folder and file below the root, and what lives beside it.
extern const char kRecordFolder[];  // "lib/corvagent"
extern const char kRecordName[];    // "install_manifest.txt"
extern const char kRecordNewName[];  // "install_manifest.txt.new": a record written, not yet renamed over it
extern const char kLockName[];      // "install.lock": the lock every install and removal of the root holds

// A record is read whole or not at all: a larger file is no record.
constexpr size_t kMaxRecordBytes = 4 * 1024 * 1024;

struct Record {
  std::string root;                   // the real path the root had when it was installed ("" in the first version)
  std::vector<std::string> prefixes;  // the paths it was installed by, in the order first recorded
  std::vector<std::string> folders;   // the folders an install made, relative ("." the root)
  std::vector<std::string> files;     // the files an install writes, relative
};

enum class RecordForm {
  kWhole,    // a whole record of this version
  kEarlier,  // a record of the first version, its lines taken (root empty)
  kDamaged,  // no record that can be taken: why says why
};

// The record in text (the file's bytes, as they are) into record. For kDamaged,
// why is what is wrong, worded to follow "it is damaged: " ("its last line is
// cut short", "it has CRLF line ends (...)", ...), and record is empty.
RecordForm ReadRecord(const std::string& text, Record& record, std::string& why);

// The text of a whole record of record: its first line, comments saying what it
// is, its lines in the order root, prefixes, folders, files, then its end line.
// Paths holding a line feed or a carriage return cannot be written (the caller
// refuses them first).
std::string WriteRecord(const Record& record);

// Whether rel is a path a record may name below its root: "." (the root), or
// components that are neither empty, "." nor "..".
bool PathBelowRoot(const std::string& rel);

// text for a line an operator reads: each byte below 0x20 and 0x7f as "?".
std::string Printable(const std::string& text);

}  // namespace CorvRecord

#endif  // CORVRECORD_RECORD_H_
