// The platform callback table of the key-management component.
//
// The component reaches memory, files, locks, logging, entropy, the clock and a
// hardware key manager only through these pointers. Its host fills a table once
// and hands it to PyxRegFuncEx before PyxInitializeEx; the component keeps a copy
// in its context. This header is the one definition of the table: the component
// and the host's callbacks (libcorvguard) both include it.
//
// Layout: 42 pointers in eight groups, in this order: memory (3), file (12),
// thread lock (4), process lock (4), basic (3), random (3), UTC time (1),
// hardware (12). The file group ends with a rename slot, which key-store files
// need to be replaced atomically (written to a temporary file, then renamed over
// the old one). The process lock's lock slot answers whether it took the lock.
#ifndef VLT_PYX_CALLBACKS_H_
#define VLT_PYX_CALLBACKS_H_

#include <cstddef>
#include <cstdint>
#include <ctime>

// ---- memory ----
// Null on failure; the component clears new blocks itself.
typedef void* (*PyxMallocFn)(size_t size);
typedef void (*PyxFreeFn)(void* block);
// 0 when equal.
typedef int (*PyxMemCmpFn)(const void* a, const void* b, size_t length);

// ---- file ----
// Modes of the open callback.
enum PyxFileMode {
  PYX_FILE_READ = 0,        // read only; a missing file fails
  PYX_FILE_WRITE = 1,       // write from the start, creating a missing file, never truncating
  PYX_FILE_READ_WRITE = 2,  // read and write, creating a missing file, never truncating
};
// Origins of the seek callback.
enum PyxSeekOrigin {
  PYX_SEEK_SET = 0,
  PYX_SEEK_CUR = 1,
  PYX_SEEK_END = 2,
};
// A stream handle, or null on failure. The component opens regular files, and
// a folder only to flush it after a rename: in read mode, named "<folder>/.".
typedef void* (*PyxFileOpenFn)(const char* path, int mode);
typedef int (*PyxFileCloseFn)(void* stream);
// True only when all bytes were transferred; a write also commits the data to disk.
typedef bool (*PyxFileReadFn)(void* buffer, size_t length, void* stream);
typedef bool (*PyxFileWriteFn)(const void* buffer, size_t length, void* stream);
// 0 when the data are on disk.
typedef int (*PyxFileFlushFn)(void* stream);
// 0 when the file was removed.
typedef int (*PyxFileRemoveFn)(const char* path);
// Current position, -1 on failure.
typedef long (*PyxFileTellFn)(void* stream);
// 0 on success, -1 on failure or an unknown origin.
typedef int (*PyxFileSeekFn)(void* stream, long offset, int origin);
// Non-zero at the end of the file, 0 before it, -1 when the test fails. Required
// at registration, never called by the component.
typedef int (*PyxFileEofFn)(void* stream);
// The calling thread's last error number, for log lines.
typedef int (*PyxFileErrnoFn)(void* stream);
// 1 when the path exists, 0 when it does not.
typedef int (*PyxFileAccessFn)(const char* path);
// Renames from over to, replacing an existing to in one step (readers see the old
// or the new file, never a mix). 0 on success, -1 on failure (nothing changed).
typedef int (*PyxFileRenameFn)(const char* from, const char* to);

// ---- thread lock and process lock ----
// Non-zero on success; the new lock is stored in *handle.
typedef int (*PyxLockCreateFn)(void** handle);
typedef void (*PyxLockDestroyFn)(void* handle);
// Thread lock: blocks until the lock is owned.
typedef void (*PyxLockFn)(void* handle);
typedef void (*PyxUnlockFn)(void* handle);
// Process lock: blocks until the lock is owned and answers 0; any other answer
// says it could not be taken (nothing is held, no unlock follows), and the
// component then leaves the key-store files alone.
typedef int (*PyxProcLockFn)(void* handle);

// ---- basic ----
// Log levels the component passes to the log callback.
enum PyxLogLevel {
  PYX_LOG_INFO = 0,
  PYX_LOG_WARN = 1,
  PYX_LOG_ERROR = 2,
};
// module is always "PYX_KIT"; message ends with CR LF.
typedef void (*PyxLogFn)(int level, const char* module, const char* file, int line, const char* message);
typedef void (*PyxNotifyFn)(uint32_t code, const void* data, uint32_t length);
// Called after every 400 key records while key-store files are read or written,
// with the number of 400-record blocks done. May do nothing.
typedef void (*PyxDoEventsFn)(void* context, uint32_t count);

// ---- random ----
// Exactly 1 when it filled the buffer; anything else makes the component use its
// own generator.
typedef int (*PyxRandomSourceFn)(uint8_t* buffer, uint32_t length);
// Allocates *buffer of length bytes and fills it with entropy; true on success.
typedef bool (*PyxGetEntropyFn)(uint8_t** buffer, uint32_t length);
// Wipes and releases a buffer from the get-entropy callback.
typedef void (*PyxCleanupEntropyFn)(uint8_t* buffer, uint32_t length);

// ---- time ----
// Broken-down UTC time of *seconds (since 1970-01-01); non-zero on success.
typedef int (*PyxUtcTimeFn)(const int64_t* seconds, struct tm* out);

// ---- hardware ----
// Operations of a hardware key manager, each 0 on success. A key handle names a
// key loaded in the manager; it belongs to the manager and is released with the
// unload or remove operation.
//
// Slots 30 / 31, first step of an encryption / a decryption with a loaded key:
// takes the data and answers a session (pointer and length) that the second
// step consumes.
typedef uint32_t (*PyxHwDataQueryFn)(void* keyHandle, const uint8_t* data, uint32_t dataLength, void** session,
                                     uint32_t* sessionLength);
// Slot 32: length of a key's persistent data.
typedef uint32_t (*PyxHwGetPersistentDataLenFn)(uint32_t* length);
// Slot 33: initialises the key manager with the host's initialisation data.
typedef uint32_t (*PyxHwInitKeyMgrFn)(const uint8_t* initData, uint32_t initLength);
// Slot 34: creates a root key: its persistent data into persistent (*persistentLength
// in: room; out: written) and a handle of the loaded key.
typedef uint32_t (*PyxHwNewRootKeyFn)(uint8_t* persistent, uint32_t* persistentLength, void** keyHandle);
// Slot 35: loads a root key from its persistent data.
typedef uint32_t (*PyxHwLoadRootKeyFn)(const uint8_t* persistent, uint32_t persistentLength, void** keyHandle);
// Slot 36: length of the cipher text of plainLength bytes.
typedef uint32_t (*PyxHwGetCipherLenFn)(uint32_t plainLength, uint32_t* cipherLength);
// Slots 37 / 38, second step: the result of the session into out (*outLength in:
// room; out: written). The session is released whatever the outcome.
typedef uint32_t (*PyxHwDataFn)(void* keyHandle, void* session, uint32_t sessionLength, uint8_t* out,
                                uint32_t* outLength);
// Slots 39 / 40: unloads a key (it stays in the manager) / removes it for good.
typedef uint32_t (*PyxHwKeyFn)(void* keyHandle);
// Slot 41: releases the key manager.
typedef uint32_t (*PyxHwUninitKeyMgrFn)(void);

struct PyxMemCallbacks {
  PyxMallocFn allocate;
  PyxFreeFn free;
  PyxMemCmpFn compare;
};

struct PyxFileCallbacks {
  PyxFileOpenFn open;
  PyxFileCloseFn close;
  PyxFileReadFn read;
  PyxFileWriteFn write;
  PyxFileFlushFn flush;
  PyxFileRemoveFn remove;
  PyxFileTellFn tell;
  PyxFileSeekFn seek;
  PyxFileEofFn eof;
  PyxFileErrnoFn error;
  PyxFileAccessFn access;
  PyxFileRenameFn rename;
};

struct PyxLockCallbacks {
  PyxLockCreateFn create;
  PyxLockDestroyFn destroy;
  PyxLockFn lock;
  PyxUnlockFn unlock;
};

struct PyxProcLockCallbacks {
  PyxLockCreateFn create;
  PyxLockDestroyFn destroy;
  PyxProcLockFn lock;
  PyxUnlockFn unlock;
};

struct PyxBasicCallbacks {
  PyxLogFn log;
  PyxNotifyFn notify;
  PyxDoEventsFn doEvents;
};

struct PyxRandomCallbacks {
  PyxRandomSourceFn randomSource;
  PyxGetEntropyFn getEntropy;
  PyxCleanupEntropyFn cleanupEntropy;
};

// Slots 30 to 41, in table order.
struct PyxHwCallbacks {
  PyxHwDataQueryFn encDataQuery;  // first step of hardware encryption (PyxVltHwEncData)
  PyxHwDataQueryFn decDataQuery;  // first step of hardware decryption (PyxVltHwDecData)
  PyxHwGetPersistentDataLenFn getPersistentDataLen;
  PyxHwInitKeyMgrFn initKeyMgr;
  PyxHwNewRootKeyFn newRootKey;
  PyxHwLoadRootKeyFn loadRootKey;
  PyxHwGetCipherLenFn getCipherLen;
  PyxHwDataFn encData;  // second step of hardware encryption
  PyxHwDataFn decData;  // second step of hardware decryption
  PyxHwKeyFn unloadKey;
  PyxHwKeyFn removeKey;
  PyxHwUninitKeyMgrFn uninitKeyMgr;
};
enum { PYX_HW_OP_COUNT = 12 };

// The table handed to PyxRegFuncEx.
struct PyxCallbacks {
  PyxMemCallbacks mem;
  PyxFileCallbacks file;
  PyxLockCallbacks threadLock;
  PyxProcLockCallbacks procLock;
  PyxBasicCallbacks basic;
  PyxRandomCallbacks random;
  PyxUtcTimeFn utcTime;
  PyxHwCallbacks hw;
};

static_assert(sizeof(PyxCallbacks) == 42 * sizeof(void*), "the callback table holds 42 pointers");
static_assert(sizeof(PyxHwCallbacks) == PYX_HW_OP_COUNT * sizeof(void*), "twelve hardware slots");

#endif  // VLT_PYX_CALLBACKS_H_
