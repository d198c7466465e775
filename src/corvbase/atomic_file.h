// Whole-file replacement that a crash or a failed write can never leave half
// done: a temporary file in the same folder, written and flushed, renamed over the
// old name, then the folder flushed. Readers see the old content or the new one.
#ifndef CORVBASE_ATOMIC_FILE_H_
#define CORVBASE_ATOMIC_FILE_H_

#include <sys/types.h>

#include <string>

// Replaces path with data; the new file gets the permission bits mode. A symbolic
// link at path is replaced by the file, never followed. 0 on success, else -1 with
// nothing left behind (the old file untouched when the failure came before the rename).
int AtomicWriteFile(const std::string& path, const std::string& data, mode_t mode);

// Test seam: the steps of AtomicWriteFile at which a test may make it fail.
enum AtomicWriteStep {
  kAtomicOpenTemp = 0,
  kAtomicWrite = 1,
  kAtomicSyncFile = 2,
  kAtomicRename = 3,
  kAtomicSyncDir = 4,
};
// The hook answers true to fail that step. Process-wide; nullptr removes it.
using AtomicWriteFaultFn = bool (*)(AtomicWriteStep step);
void SetAtomicWriteFaultHook(AtomicWriteFaultFn fn);

#endif  // CORVBASE_ATOMIC_FILE_H_
