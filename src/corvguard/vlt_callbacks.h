// The Linux callbacks that libcorvguard registers with the key-management
// component: key-store file access, thread locks, the process lock over the
// key-store files, entropy and UTC time. The log and notify callbacks belong to
// the binding and are not filled here.
//
// Files are opened without following symbolic links, without waiting (only
// regular files are taken), and created owner-only.
// Thread locks are recursive mutexes. The process lock is an advisory lock on a
// lock file beside the master key-store file, held together with an in-process
// mutex, so that it excludes other processes (the agent, the administration tool
// and the migration tool share those files) as well as other threads. Entropy
// comes from getrandom.
#ifndef CORVGUARD_VLT_CALLBACKS_H_
#define CORVGUARD_VLT_CALLBACKS_H_

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

#include "vlt/pyx_callbacks.h"

namespace vltcb {

// mode 0 read only, 1 write only, 2 read and write; 1 and 2 create a missing
// file (0600) and never truncate. Null on failure, for another mode, or when the
// path is a symbolic link. Only a regular file opens, without waiting: a FIFO,
// a device, a socket or a folder is refused at once (logged), so that a path
// naming one cannot stall the component. The one exception is a folder asked
// for as itself in mode 0, its path ending in "/." (or "."): the component
// opens a folder that way to flush it after a rename.
void* FileOpen(const char* path, int mode);
// 0, or -1 when the close failed; the handle is released in both cases.
int FileClose(void* stream);
// True only when exactly length bytes were read.
bool FileRead(void* buffer, size_t length, void* stream);
// True only when all bytes were written and committed to disk.
bool FileWrite(const void* buffer, size_t length, void* stream);
// 0 when the data are on disk, else -1.
int FileFlush(void* stream);
// 0 when the file was removed, else -1.
int FileRemove(const char* path);
// The position, -1 on failure.
long FileTell(void* stream);
// 0 on success; -1 on failure or an origin other than 0, 1, 2 (nothing moves).
int FileSeek(void* stream, long offset, int origin);
// 1 at the end of the file, 0 before it, -1 when the test fails.
int FileEof(void* stream);
// The calling thread's error number.
int FileErrno(void* stream);
// 1 when the path exists, else 0.
int FileAccess(const char* path);
// Renames from over to in one step (an existing to is replaced); 0, or -1 with
// nothing changed.
int FileRename(const char* from, const char* to);

// 1 with a new lock in *slot; 0 for a missing slot, a slot that already holds a
// lock (which stays) or no memory.
int CreateThreadLock(void** slot);
void DestroyThreadLock(void* handle);
void ThreadLock(void* handle);
void ThreadUnlock(void* handle);

// As CreateThreadLock, for the process lock; also 0 when no lock file is set or
// it cannot be opened.
int CreateProcLock(void** slot);
void DestroyProcLock(void* handle);
// Blocks until no other process or thread holds the lock and answers 0;
// recursive per thread. -1 (logged) when the file lock cannot be taken or the
// handle is null: nothing is held then.
int ProcLock(void* handle);
void ProcUnlock(void* handle);

// Does nothing.
void DoEvents(void* context, uint32_t count);

// 1 with a new buffer of count random bytes in *slot; 0 and an empty slot on
// failure (nothing is left allocated).
bool GetEntropy(uint8_t** slot, uint32_t count);
// Wipes and frees a buffer from GetEntropy.
void CleanupEntropy(uint8_t* buffer, uint32_t count);

// Broken-down UTC of *seconds; 1, or 0 when the conversion fails.
int GetUtcTime(const int64_t* seconds, struct tm* out);

}  // namespace vltcb

// Sets every group of the table that these callbacks serve: file (rename
// included), thread lock,
// process lock, do-events, entropy and UTC time. The memory and hardware groups
// and the random source are left empty; the log and notify slots are untouched.
void FillVltPlatformCallbacks(PyxCallbacks* table);

// The process lock uses "<master key-store path>.lock". Call before the component
// is initialised; 0, or -1 for an empty path.
int SetVltProcLockFile(const std::string& masterStorePath);
std::string GetVltProcLockFile();

// Does nothing; kept for callers of the library's former interface.
void TimerVlt();

#endif  // CORVGUARD_VLT_CALLBACKS_H_
