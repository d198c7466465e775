// Whole-file replacement that a crash or a failed write can never leave half
// done: a temporary file in the same folder, written and flushed, renamed over the
// old name, then the folder flushed. Readers see the old content or the new one.
//
// Temporary files: ".NAME.tmpXXXXXX" beside NAME (six characters of mkostemp's
// alphabet), owner-only until written. The writer holds an exclusive advisory
// lock (flock) on its temporary file from its creation until it has been renamed
// or removed, so a temporary file that nobody holds locked belongs to a writer
// that died (a killed process). Each write first removes such abandoned files
// from its folder: only names of exactly that form, regular files (never a
// symbolic link), owned by the caller's effective user and not locked. A file
// another live writer is filling stays locked and is left alone; so is anything
// else in the folder.
#ifndef CORVBASE_ATOMIC_FILE_H_
#define CORVBASE_ATOMIC_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <thread>

// Replaces path with data; the new file gets the permission bits mode. A symbolic
// link at path is replaced by the file, never followed. 0 on success, else -1 with
// nothing left behind (the old file untouched when the failure came before the rename).
// placed, when given, tells whether the new file is at path: true on success, and
// on a failure after the rename (only the folder's flush failed: the new content
// is what readers see, yet may not survive a power loss); false otherwise.
int AtomicWriteFile(const std::string& path, const std::string& data, mode_t mode, bool* placed = nullptr);

// Flushes the file at path and its folder to disk, so that the file is there
// after a power loss too. 0 or -1 (errno).
int SyncFileAndFolder(const std::string& path);

// Holds an advisory lock (flock) on a folder for the life of the object: writers
// that change files of one folder together, or read-change-write one file that
// several programs write, take it exclusively so that they do not interleave;
// readers that need several files of it as one snapshot may take it shared. The
// constructors wait until the lock is granted: by another process, or by another
// thread of this one (each object opens the folder anew, and flock sets such
// holds against each other as it does those of two processes).
//
// Not re-entrant: a thread that holds a folder's lock and takes it again, in
// either mode, would wait for itself for ever; that second hold fails at once
// instead (EDEADLK), and the first stays held. A process-wide registry, guarded by
// its own mutex (taken only for a lookup and never while waiting), keeps each hold
// from before it waits for the lock until it lets go: the folder, by the device
// and inode of the open folder, and the taking thread. The folder is known by what
// flock sets holds against each other by, its inode, never by a path: another
// name of the same folder (a symbolic link, a bind mount) is the same lock, and a
// name that now leads elsewhere is another; the open descriptor keeps the inode
// from being reused meanwhile. A caller that changes several files under one hold
// takes the lock once and calls the writers' variants for a held lock.
//
// Across fork: the registry, made when the library is loaded, holds its mutex over
// every fork (pthread_atfork), so that the child gets it unlocked and the registry
// whole. The child's one thread is a
// copy of the forking thread and keeps that thread's holds (its objects are on
// the child's stack; a second hold of one of them fails with EDEADLK there too).
// Every other thread's hold, or wait for one, is the parent's: the child closes
// its copy of that descriptor (which would otherwise keep the parent's lock taken
// for the child's life, and make the child wait for itself on that folder) and
// forgets the hold, without touching the object (should the child destroy it, it
// finds its entry gone and closes nothing); the parent's lock stays as it was.
//
// A hold that is not taken is logged once, by the lock, in one line that names the
// folder and the reason (taken again by the thread that holds it, or the system's
// error): callers return their codes without a line of their own about it.
//
// Lock order: the nginx configuration folder before the configuration folder
// (whose lock CConfigXmlParser takes for each write).
class CFolderLock {
 public:
  enum Mode { kExclusive = 0, kShared = 1 };
  // Locks the folder that holds the file filePath, exclusively.
  explicit CFolderLock(const std::string& filePath);
  // Locks the folder folder itself in mode.
  CFolderLock(const std::string& folder, Mode mode);
  ~CFolderLock();
  CFolderLock(const CFolderLock&) = delete;
  CFolderLock& operator=(const CFolderLock&) = delete;
  // false when the folder could not be opened or locked (errno tells why right
  // after the construction; Error() keeps it).
  bool Held() const { return m_fd >= 0; }
  // 0 while held, else the errno of opening or locking the folder; EDEADLK when
  // the calling thread holds that folder's lock already.
  int Error() const { return m_error; }

 private:
  void Take(const std::string& folder, int operation);
  // Enters this thread's hold of the folder with st, open as fd, in the registry;
  // false when it is there already.
  bool Register(const struct stat& st, int fd);
  // Takes this object's entry out of the registry: true when it was there, false
  // when it never was or a fork's child has forgotten it (and closed its descriptor).
  bool Unregister();

  int m_fd = -1;
  int m_error = 0;
  // The registry's key of this object's entry, once registered.
  dev_t m_dev = 0;
  ino_t m_ino = 0;
  std::thread::id m_thread;
};

// Where a folder lock that is not taken writes its line (line: the whole text,
// without a line end). Process-wide; nullptr (the default) writes nothing. The
// utility library, once loaded, writes it into its log at error level
// (folder_lock_log.cc); libraries that compile this file in without the logger
// (the snapshot provider, the fuzz targets) stay silent.
using FolderLockLogFn = void (*)(const char* line);
void SetFolderLockLog(FolderLockLogFn fn);

// Test seam: the file steps at which a test may make a write fail, or end the
// process as a kill would. AtomicWriteFile passes the hook each of its steps
// before it takes it (kAtomicSyncDir comes after the rename). A writer with file
// steps of its own outside AtomicWriteFile (a removal, a file another program
// writes) passes each of them as kOtherFileStep through FileStepFault, so that a
// test that counts the hook's calls reaches every file step of a command.
enum AtomicWriteStep {
  kAtomicOpenTemp = 0,
  kAtomicWrite = 1,
  kAtomicSyncFile = 2,
  kAtomicRename = 3,
  kAtomicSyncDir = 4,
  kOtherFileStep = 5,
};
// The hook answers true to fail that step. Process-wide; nullptr removes it.
using AtomicWriteFaultFn = bool (*)(AtomicWriteStep step);
void SetAtomicWriteFaultHook(AtomicWriteFaultFn fn);
// Asks the hook about step: true (errno EIO) when the step is to fail; false
// without a hook.
bool FileStepFault(AtomicWriteStep step);

#endif  // CORVBASE_ATOMIC_FILE_H_
