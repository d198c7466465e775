// The install's side of the record: what `cmake --install` runs through
// packaging/install_manifest.cmake, before the first install rule and after the
// last.
//   Prepare  the install's checks, before the lock; when they pass, the folders
//            and the file of the lock made where missing (what it made, in made).
//   Begin    under the lock cmake holds (checked): the checks again, then the
//            record with every folder the install makes and every file it writes,
//            then the folders, with their modes.
//   End      the files the install rules wrote added to the record.
//
// An install changes nothing of another program. Before it changes anything it
// refuses, saying why, a root where
//   - a folder of the root's own (layout.h) is there already and this root's
//     record does not name it: the root's key store, password hash, database and
//     logs would land in another program's folder, and that folder's mode would
//     change;
//   - a file it writes is there already and the record does not name it (another
//     program's bin/corvcli): it would overwrite it;
//   - a folder of the layout is a symbolic link (it would write through it into
//     another folder) or no folder, or a file it writes is a link or a folder;
//   - the record is damaged, or is another root's (copied or moved from there);
//   - a removal was stopped at its last steps (bin/svc_remove.sh carries them):
//     running the removal again completes it first. One that runs still is waited
//     for: it holds no lock at its last steps (it has removed the lock file).
// The folders the root may share (the root itself, bin/, lib/, ...) are used as
// found. A root without a record is the installation's when it is empty, holds
// only the run command's marks or what an install stopped before its first
// record left; a root laid out before there were records (its programs there,
// nothing beside the root's folders) is the installation's as it is.
//
// The record only grows: what an earlier install recorded stays the
// installation's. Every write of it is a new file renamed over it: a kill at any
// step leaves the old record or the new one.
#ifndef CORVRECORD_INSTALL_H_
#define CORVRECORD_INSTALL_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace CorvRecord {

// Results beside 0.
constexpr int kRefused = 1;     // refused (refusals say why) or failed (error says why)
constexpr int kStopped = 3;     // stopped at the fault step, as a kill would stop it
constexpr int kStaleLock = 75;  // the lock cmake holds is on a file no name reaches: take it again

struct InstallSetup {
  std::string root;     // where the install writes: DESTDIR and the prefix
  std::string prefix;   // the prefix as given
  bool staged = false;  // a DESTDIR install: the record names the prefix as given, not a real path
  std::vector<std::string> planned;      // the files it writes, relative to the root
  std::vector<std::string> kept;         // the files it writes only where missing
  std::vector<std::string> madeForLock;  // Begin: what Prepare made (by this install), counted as made by it
  pid_t lockHolder = 0;                  // Begin, End: the process holding the lock for the install (cmake)
  std::string fault;                     // the step to stop at (tests): begin:written, begin:done, end:written
  std::function<int64_t()> clock;        // milliseconds: the bound of the wait for a removal at its last steps
  int64_t waitMs = 60 * 1000;
};

struct InstallResult {
  std::vector<std::string> refusals;  // each reason to refuse the root
  std::string error;                  // what failed, when it is no refusal
  std::vector<std::string> made;      // Prepare: the folders it made for the lock
  std::vector<std::string> warnings;  // End: files the checks did not know
};

// The files the install rules write, relative to the root, from the build's
// install scripts (topScript, the top-level cmake_install.cmake, and those it
// includes), into planned. A rule whose files cannot be read from it, or that
// writes outside the layout's folders, is an error (why).
int PlanFromScripts(const std::string& topScript, std::vector<std::string>& planned, std::string& why);

int Prepare(const InstallSetup& setup, InstallResult& result);
int Begin(const InstallSetup& setup, InstallResult& result);
int End(const InstallSetup& setup, const std::vector<std::string>& installed, InstallResult& result);

// The text of a refusal: the reasons, then that nothing was changed and what to do.
std::string RefusalText(const InstallSetup& setup, const std::vector<std::string>& refusals);

}  // namespace CorvRecord

#endif  // CORVRECORD_INSTALL_H_
