// What a removal carries into bin/svc_remove.sh before it removes the programs it
// needs no more (the record, svc_halt.sh, corvprocs, itself): the steps left and
// the lines it ends with, as lines "#@KIND<TAB>VALUE" appended to the script
// (bash takes them for comments). From there on the removal needs nothing but
// the script: stopped anywhere after it, it is completed by the script run again,
// through bin/corvrecord while that is there, else by the script alone, which
// takes the steps after its own removal (the folders that go with it, the link it
// was run by) and says the lines.
//
//   #@root<TAB>PATH        the root (its real path) the steps belong to
//   #@by<TAB>PID START     the process that carried them (its pid, its start since
//                          boot): while it runs, they are its, and another run waits
//   #@file<TAB>REL         a file or link to remove (relative to the root)
//   #@folder<TAB>REL       a folder the installation made, to remove (it is empty)
//   #@link<TAB>PATH        a link that led to the root, removed while it leads there
//   #@runby<TAB>PATH       the link the removal was run by, removed once the root is gone
//   #@say<TAB>LINE         a line said once the steps are done
// the steps in the order they are taken, the script's own removal among them.
#ifndef CORVRECORD_CARRY_H_
#define CORVRECORD_CARRY_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CorvRecord {

struct CarriedStep {
  enum class Kind { kFile, kFolder, kLink, kRunBy };
  Kind kind;
  std::string value;
};

struct Carry {
  std::string root;
  int64_t pid = 0;
  uint64_t start = 0;
  std::vector<CarriedStep> steps;
  std::vector<std::string> lines;
};

// The script's own text: its lines but those of a carry.
std::string ScriptWithoutCarry(const std::string& script);

// The lines of carry, to append to the script's own text.
std::string FormatCarry(const Carry& carry);

// The carry script holds, into carry: 1 when it holds one, 0 when it holds none,
// -1 when its carried lines are no carry a removal writes (why says which line).
int ReadCarry(const std::string& script, Carry& carry, std::string& why);

// This process's pid and start since boot (/proc/self/stat). false when it
// cannot be read.
bool ThisProcess(int64_t& pid, uint64_t& start);

// Whether process pid, started at start, runs still (a pid another process took
// since is not it).
bool ProcessRuns(int64_t pid, uint64_t start);

// Waits while process pid (started at start) runs, until deadline on clock
// (milliseconds). true once it has ended.
bool WaitWhileRuns(int64_t pid, uint64_t start, const std::function<int64_t()>& clock, int64_t deadline);

}  // namespace CorvRecord

#endif  // CORVRECORD_CARRY_H_
