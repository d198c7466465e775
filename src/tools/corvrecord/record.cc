/*
 * Reads and writes the installation record's text. ReadRecord splits the text at line feeds and
 * picks the current or the earlier form by the exact first line. It hands each accepted
 * KIND<TAB>VALUE line to Add. Any fault goes through Damaged, so the caller gets an empty record
 * and a reason. The current form must have exactly one root, an end line whose number equals the
 * non-comment lines before it, and nothing after that end line. In both forms every folder and
 * file must pass PathBelowRoot; WriteRecord emits the layout ReadRecord accepts as current.
 */
#include "tools/corvrecord/record.h"

#include <cstdint>

namespace CorvRecord {

const char kRecordFirstLine[] = "# corvagent installation record, version 2";
const char kEarlierFirstLine[] =
    "# What `cmake --install` laid out in this installation root of corvagent; written by every install,";
const char kRecordFolder[] = "lib/corvagent";
const char kRecordName[] = "install_manifest.txt";
const char kRecordNewName[] = "install_manifest.txt.new";
const char kLockName[] = "install.lock";

namespace {

// A text shorter than head compares as unequal, so no length check is needed.
bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// "KIND<TAB>VALUE" with VALUE not empty and KIND one of kinds: kind and value. false otherwise.
bool SplitLine(const std::string& line, const std::vector<std::string>& kinds, std::string& kind, std::string& value) {
  const size_t tab = line.find('\t');
  // A line with no tab, or with the tab last, is refused: "file\t" names no value.
  if (tab == std::string::npos || tab + 1 >= line.size()) return false;
  for (const std::string& k : kinds) {
    // The kind is the whole text before the first tab, so "files\tx" matches none; any later tabs
    // stay in the value.
    if (line.compare(0, tab, k) == 0 && tab == k.size()) {
      kind = k;
      value = line.substr(tab + 1);
      return true;
    }
  }
  return false;
}

void Add(Record& record, const std::string& kind, const std::string& value) {
  // Each root line overwrites the last one. "tree" joins folders, and any other kind given goes to
  // files.
  if (kind == "root") {
    record.root = value;  // more than one root is counted by the caller
  } else if (kind == "prefix") {
    record.prefixes.push_back(value);
  } else if (kind == "folder" || kind == "tree") {
    record.folders.push_back(value);
  } else {
    record.files.push_back(value);
  }
}

RecordForm Damaged(Record& record, std::string& why, const std::string& what) {
  // A damaged read always leaves an empty record beside a non-empty reason.
  record = Record();
  why = what;
  return RecordForm::kDamaged;
}

}  // namespace

bool PathBelowRoot(const std::string& rel) {
  if (rel == ".") return true;
  if (rel.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t slash = rel.find('/', start);
    const std::string part = rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Refuses "/a" and "a/" (empty parts), "a//b", "a/./b" and "a/../b", so no absolute path or
    // climb out of the root passes.
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::string Printable(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const unsigned char u = static_cast<unsigned char>(c);
    // Control bytes and DEL become '?'; bytes from 0x80 up are kept.
    if (u < 0x20 || u == 0x7f) c = '?';
  }
  return out;
}

RecordForm ReadRecord(const std::string& text, Record& record, std::string& why) {
  record = Record();
  why.clear();
  if (text.find('\r') != std::string::npos) {
    return Damaged(record, why, "it has CRLF line ends (was it edited or copied as text?)");
  }
  // Also rejects empty text, so lines below always has a first element.
  if (text.empty() || text.back() != '\n') return Damaged(record, why, "its last line is cut short");
  std::vector<std::string> lines;
  // The text ends in a line feed, so find never returns npos and no empty last line is made:
  // "a\nb\n" gives {"a", "b"}.
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }

  RecordForm form = RecordForm::kWhole;
  if (lines[0] == kRecordFirstLine) {
    size_t count = 0, roots = 0;
    bool ended = false;
    for (const std::string& line : lines) {
      if (ended) return Damaged(record, why, "it goes on after its end line");
      std::string kind, value;
      // The first line is itself skipped here as a comment.
      if (StartsWith(line, "#")) continue;
      // A line holding a NUL byte matches no kind and is reported as foreign.
      const bool noNul = line.find('\0') == std::string::npos;
      if (noNul && SplitLine(line, {"root", "prefix", "folder", "file"}, kind, value)) {
        Add(record, kind, value);
        roots += kind == "root" ? 1 : 0;
        ++count;
      } else if (noNul && SplitLine(line, {"end"}, kind, value) &&
                 value.find_first_not_of("0123456789") == std::string::npos) {
        ended = true;
        // A count of more than 18 digits counts more lines than any record holds.
        const size_t digits = value.find_first_not_of('0');
        const std::string significant = digits == std::string::npos ? "0" : value.substr(digits);
        if (significant.size() > 18 || std::stoull(significant) != count) {
          return Damaged(record, why,
                         "its end line counts " + Printable(value) + " lines, but it holds " + std::to_string(count));
        }
      } else {
        return Damaged(record, why, "it holds a line that no record holds (\"" + Printable(line) + "\")");
      }
    }
    if (!ended) return Damaged(record, why, "it has no end line: it was cut short");
    if (roots != 1) {
      return Damaged(record, why, "it names " + std::to_string(roots) + " roots, where a record names one");
    }
  } else if (lines[0] == kEarlierFirstLine) {
    // The first version: its folders of both kinds as folders; lines it did not know are left aside.
    form = RecordForm::kEarlier;
    // No end line, no root and no count are checked here; unknown lines are skipped and the root
    // stays empty.
    for (const std::string& line : lines) {
      std::string kind, value;
      if (line.find('\0') == std::string::npos && SplitLine(line, {"prefix", "folder", "tree", "file"}, kind, value)) {
        Add(record, kind, value);
      }
    }
  } else {
    return Damaged(record, why, "it does not begin as a record of this installation does");
  }
  // Runs for both forms, so even an earlier record never names a path outside the root.
  for (const std::vector<std::string>* paths : {&record.folders, &record.files}) {
    for (const std::string& path : *paths) {
      if (!PathBelowRoot(path)) {
        return Damaged(record, why, "it names a path that leads out of the root (\"" + Printable(path) + "\")");
      }
    }
  }
  return form;
}

std::string WriteRecord(const Record& record) {
  std::string text = std::string(kRecordFirstLine) +
                     "\n"
                     "# What `cmake --install` laid out in this installation root of corvagent: written by every install,\n"
                     "# read by bin/corvrecord when bin/svc_remove.sh removes the root: only these go, with what the root's\n"
                     "# programs made in the folders the installation made. root: the root's real path. prefix: a path it\n"
                     "# was installed by. folder: a folder an install made. file: a file an install writes. end: the\n"
                     "# number of lines above that are not comments.\n"
                     "root\t" +
                     record.root + "\n";
  // The root line counts as 1: with one prefix and two files the end line reads 4.
  size_t count = 1;
  const std::pair<const char*, const std::vector<std::string>*> kinds[] = {
      {"prefix", &record.prefixes}, {"folder", &record.folders}, {"file", &record.files}};
  for (const auto& kind : kinds) {
    for (const std::string& path : *kind.second) {
      text += std::string(kind.first) + "\t" + path + "\n";
      ++count;
    }
  }
  return text + "end\t" + std::to_string(count) + "\n";
}

}  // namespace CorvRecord
