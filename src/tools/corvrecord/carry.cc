/*
 * Writes, reads and strips the "#@" lines that a removal appends to its script, and checks through
 * /proc whether the process those lines name still runs. FormatCarry writes the root, then "by",
 * then the steps in order, then the say lines. ReadCarry parses them back: it refuses an unknown
 * kind or an empty value, and it needs a root and a "by" line whenever any carried line is
 * present. A process is identified by its pid together with the start time from its stat line, so
 * ProcessRuns and WaitWhileRuns tell the carrying process apart from a later one that reuses its
 * pid.
 */
#include "tools/corvrecord/carry.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "tools/corvrecord/record.h"

namespace CorvRecord {

namespace {

// A line that begins with these two bytes belongs to the carry; every other line is the script's
// own.
const char kMark[] = "#@";

// FormatCarry and ReadCarry both use this table, so a step kind has to appear here to be written
// or read.
const struct {
  CarriedStep::Kind kind;
  const char* name;
} kStepNames[] = {{CarriedStep::Kind::kFile, "file"},
                  {CarriedStep::Kind::kFolder, "folder"},
                  {CarriedStep::Kind::kLink, "link"},
                  {CarriedStep::Kind::kRunBy, "runby"}};

// getline splits at "\n"; a last line without one is still returned, and a trailing "\n" adds no
// empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

bool IsCarried(const std::string& line) { return line.compare(0, 2, kMark) == 0; }

// The start since boot of a stat line ("PID (NAME) STATE ..."): the 20th field after the name, which runs to the
// last ")".
bool StartOf(const std::string& stat, uint64_t& start) {
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  for (int i = 0; i < 20; ++i) {
    if (!(fields >> field)) return false;
  }
  // Only 1 to 19 digits reach stoull, so it neither throws nor goes beyond the range of uint64_t.
  if (field.empty() || field.size() > 19 || field.find_first_not_of("0123456789") != std::string::npos) return false;
  start = std::stoull(field);
  return true;
}

bool ReadStat(int64_t pid, std::string& stat) {
  // A pid of 0 or less reads this process's own stat; only the first line is read.
  std::ifstream in(pid > 0 ? "/proc/" + std::to_string(pid) + "/stat" : "/proc/self/stat");
  return static_cast<bool>(std::getline(in, stat));
}

}  // namespace

std::string ScriptWithoutCarry(const std::string& script) {
  std::string own;
  for (const std::string& line : Lines(script)) {
    // Each kept line gets a "\n", so a script whose last line had none gains one.
    if (!IsCarried(line)) own += line + "\n";
  }
  return own;
}

std::string FormatCarry(const Carry& carry) {
  // For root /opt/c, pid 42 and start 900 this gives "#@root\t/opt/c\n#@by\t42 900\n".
  std::string text = std::string(kMark) + "root\t" + carry.root + "\n" + kMark + "by\t" + std::to_string(carry.pid) +
                     " " + std::to_string(carry.start) + "\n";
  for (const CarriedStep& step : carry.steps) {
    for (const auto& name : kStepNames) {
      if (name.kind == step.kind) text += std::string(kMark) + name.name + "\t" + step.value + "\n";
    }
  }
  for (const std::string& line : carry.lines) text += std::string(kMark) + "say\t" + line + "\n";
  return text;
}

int ReadCarry(const std::string& script, Carry& carry, std::string& why) {
  carry = Carry();
  bool any = false, by = false;
  for (const std::string& line : Lines(script)) {
    if (!IsCarried(line)) continue;
    any = true;
    const size_t tab = line.find('\t');
    // The kind runs from the mark to the first tab; a line with no tab has an empty value and is
    // refused.
    const std::string kind = line.substr(2, tab == std::string::npos ? std::string::npos : tab - 2);
    const std::string value = tab == std::string::npos ? "" : line.substr(tab + 1);
    bool known = !value.empty();
    if (kind == "root") {
      carry.root = value;
    } else if (kind == "by") {
      std::istringstream fields(value);
      by = known = static_cast<bool>(fields >> carry.pid >> carry.start) && carry.pid > 0;
    } else if (kind == "say") {
      carry.lines.push_back(value);
    } else {
      known = false;
      for (const auto& name : kStepNames) {
        // File and folder values must pass PathBelowRoot, while link and runby values are taken as
        // they are; a refused step is still pushed, but -1 follows at once.
        if (kind == name.name && !value.empty()) {
          known = name.kind == CarriedStep::Kind::kLink || name.kind == CarriedStep::Kind::kRunBy ||
                  PathBelowRoot(value);
          carry.steps.push_back({name.kind, value});
        }
      }
    }
    // Reading stops at the first refused line, so carry may already hold the lines before it.
    if (!known) {
      why = "it carries a line that no removal writes (\"" + Printable(line) + "\")";
      return -1;
    }
  }
  if (!any) return 0;
  if (carry.root.empty() || !by) {
    why = "its carried lines do not name their root and process";
    return -1;
  }
  return 1;
}

bool ThisProcess(int64_t& pid, uint64_t& start) {
  std::string stat;
  pid = ::getpid();
  return ReadStat(0, stat) && StartOf(stat, start);
}

bool ProcessRuns(int64_t pid, uint64_t start) {
  std::string stat;
  uint64_t now = 0;
  // A different start time means the pid now belongs to a later process, so the process counts as
  // ended; pid <= 0 is refused before ReadStat, which would otherwise read this process's stat.
  return pid > 0 && ReadStat(pid, stat) && StartOf(stat, now) && now == start;
}

bool WaitWhileRuns(int64_t pid, uint64_t start, const std::function<int64_t()>& clock, int64_t deadline) {
  while (ProcessRuns(pid, start)) {
    // The deadline is checked only while the process runs, so a process that has ended gives true
    // even after the deadline; the check repeats every 50 ms.
    if (clock() >= deadline) return false;
    struct timespec pause = {0, 50 * 1000 * 1000};
    ::nanosleep(&pause, nullptr);
  }
  return true;
}

}  // namespace CorvRecord
