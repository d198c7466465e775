// The removal of an installation root (bin/svc_remove.sh runs it as
// `corvrecord remove`): it deletes only what the record accounts for and what the
// root's programs make in the folders the installation made, by the names they
// give their files (layout.h), and then every folder an install made once it is
// empty. Anything else stays, and a line names it: a folder that was there before
// the first install (a prefix shared with other programs), and a folder the
// installation made that holds another program's or a person's files (which stay
// in it, as do its parents). So a root of its own goes whole; from a shared prefix
// only the installation's part goes. A record that is missing, damaged, another
// root's, of an earlier version, or one that another user may have written, is
// refused, saying so, before anything is stopped or removed.
//
// Under the root's lock (root_lock.h; an install waits for it, and it for an
// install), once it has taken the record: the stop (the script's, through
// setup.stop), then, in an order that keeps what a run needs to the end:
//   1. what the programs made (the secrets first), the installed files outside bin/
//      and the folders that leaves empty, but the record's and the script's;
//   2. the programs of bin/, but the script, this program and what the stop needs
//      (svc_halt.sh, corvprocs): a removal stopped up to here is run again whole;
//   3. the rest carried into the script (carry.h), then taken from there: the
//      stop's tools, the record, the links that led to the root, the lock and the
//      record's folders, this program, the script, bin/, the root, the link it was
//      run by; then the lines.
// Stopped after 3 began, the script run again takes the carried steps (through
// this program while it is there, else alone); a run that finds another run's
// carry while that runs waits for it, and says the root was removed meanwhile.
// Every file step is an *at() call in a folder opened without following a link.
#ifndef CORVRECORD_REMOVAL_H_
#define CORVRECORD_REMOVAL_H_

#include <cstdint>
#include <functional>
#include <string>

namespace CorvRecord {

// Result beside 0 (removed, or found removed meanwhile) and 1 (not removed, or not wholly: a line said why).
constexpr int kStoppedAtFault = 3;

struct RemovalSetup {
  std::string root;   // the root, by its real path
  std::string named;  // the path the removal was run by (the root, a link to it, a path through a linked folder)
  // Stops the root's programs once the record is taken: 0 when nothing of the root runs any more (its own lines
  // said what it stopped and, otherwise, what still runs).
  std::function<int()> stop;
  std::function<void(const std::string&)> say;   // a line of what was done (standard output)
  std::function<void(const std::string&)> fail;  // a line of why not, or not wholly (standard error)
  std::function<int64_t()> clock;                // milliseconds, never going back
  int64_t waitMs = 600 * 1000;  // the bound of the wait for the lock, or for another removal's last steps
  // Tests: the removal ends once it has made this many file steps, returning kStoppedAtFault (the program then
  // ends as a kill would). -1: never.
  int64_t fault = -1;
};

// Removes the root. steps: the file steps it made.
int Remove(const RemovalSetup& setup, int64_t& steps);

}  // namespace CorvRecord

#endif  // CORVRECORD_REMOVAL_H_
