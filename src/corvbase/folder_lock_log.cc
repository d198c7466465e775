// The folder lock's line (atomic_file.h) in the log of the program that loads
// this library: set when the library is loaded, before any lock is taken.
#include "corvbase/atomic_file.h"
#include "corvbase/logger.h"

static void FolderLockNotTaken(const char* line) { COMMLOG(LOG_ERROR, "%s", line); }

[[maybe_unused]] static const bool g_folderLockLogSet = (SetFolderLockLog(&FolderLockNotTaken), true);
