// The lock every install and every removal of a root holds while it reads and
// changes the root's record: an fcntl record lock on the whole of
// ROOT/lib/corvagent/install.lock, the lock cmake's file(LOCK) takes. `cmake
// --install` holds it from before its checks under the lock to its end
// (packaging/install_manifest.cmake), its corvrecord steps run inside that hold;
// a removal holds it from before it takes the record until it has ended.
//
// The lock file is 0600 (made so before cmake first opens it): no other user can
// open it, and so none can hold it to keep the root's owner out. A removal deletes
// it among its last steps; a process that waited on it then holds a lock on a file
// that no name reaches, which keeps no one out. So each, once it holds the lock,
// checks that the name still names the file it locked, and starts again when it
// does not (the root then is removed, or being laid out anew).
//
// An fcntl lock belongs to its process and goes with the first close of any
// descriptor of the file in that process: the holder opens the file once.
#ifndef CORVRECORD_ROOT_LOCK_H_
#define CORVRECORD_ROOT_LOCK_H_

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>

#include "tools/corvrecord/tree.h"

namespace CorvRecord {

class CRootLock {
 public:
  CRootLock() = default;
  ~CRootLock();
  CRootLock(const CRootLock&) = delete;
  CRootLock& operator=(const CRootLock&) = delete;

  // Takes the lock on name in folder, waiting until deadline (clock: milliseconds);
  // with create, makes the file (0600) where it is missing. 0 held; ENOENT no such
  // file (and !create); ETIMEDOUT not had by the deadline; ESTALE had, but the name
  // names another file now or none (not held: start again); or an errno value.
  int Take(const CFolder& folder, const std::string& name, bool create, const std::function<int64_t()>& clock,
           int64_t deadline);
  bool Held() const { return m_fd >= 0; }
  // Lets it go (also when it goes).
  void Release();

 private:
  int m_fd = -1;
};

// Whether name in folder is locked now, on the file the name names, by process
// pid (cmake, which runs the install's steps, holds it for them).
bool LockedBy(const CFolder& folder, const std::string& name, pid_t pid);

// Makes the lock file name in folder where it is missing, and makes it 0600 where
// it is this user's. 0, or an errno value.
int MakeLockFile(const CFolder& folder, const std::string& name);

}  // namespace CorvRecord

#endif  // CORVRECORD_ROOT_LOCK_H_
