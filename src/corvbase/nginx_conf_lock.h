// The nginx configuration folder's lock, and nginx.conf's one writer.
//
// What the lock covers. One exclusive lock (flock) of the nginx configuration
// folder, bin/nginx/conf, guards everything on nginx's side that must change
// together or be read as one:
//   - nginx.conf: every change is a read, change and atomic replacement of the
//     whole file under it (RewriteNginxConf), so no writer loses another's change;
//   - the certificate key file that nginx.conf names, its re-encrypted copy
//     server_new.key, and the stored key password (pkt_en.dat here, and
//     Monitor/nginx/ssl_key_password in agent_cfg.xml): a key and the password
//     that opens it change under one hold, and "startnginx" holds it from before
//     it reads the password until nginx has read the key;
//   - corvsetup's view of nginx.conf and agent_cfg.xml together (shared).
// Its takers: corvsetup (init, ports, keypass; show takes it shared), corvcli
// (chgbindip, chgcrtpwd, chgkey, regmk, encworkpass, startnginx) and
// CPassword::SaveNginxPwd, each through CNginxConfLock and nothing else.
//
// Lock order: this lock before the configuration folder's (which
// CConfigXmlParser takes for each write); never the reverse.
//
// Once per thread: a second hold taken by the thread that holds the lock would
// wait for the first for ever; CFolderLock refuses it at once (EDEADLK), as it
// does for every folder (atomic_file.h). A hold
// wanted by another thread waits, as one of another process does. A caller that
// changes several files under one hold takes the lock once and calls the Held
// variants.
#ifndef CORVBASE_NGINX_CONF_LOCK_H_
#define CORVBASE_NGINX_CONF_LOCK_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "corvbase/atomic_file.h"
#include "corvbase/nginx_conf.h"

// nginx.conf's path in the installation (CPath).
std::string NginxConfFilePath();

// A hold of the nginx configuration folder's lock. The constructor waits until the
// lock is granted (exclusive, or shared for readers of several files as one
// snapshot); the destructor or Release lets it go.
class CNginxConfLock {
 public:
  explicit CNginxConfLock(CFolderLock::Mode mode = CFolderLock::kExclusive);
  ~CNginxConfLock();
  CNginxConfLock(const CNginxConfLock&) = delete;
  CNginxConfLock& operator=(const CNginxConfLock&) = delete;

  // false when the lock was not taken: the folder could not be opened or locked,
  // or this thread holds it already (Error() tells which; the lock has logged it).
  bool Held() const { return m_lock != nullptr; }
  // 0 while held; else the errno of the failure (EDEADLK: held by this thread).
  int Error() const { return m_error; }
  // Lets the lock go before the end of the object's life. Idempotent.
  void Release();

 private:
  std::unique_ptr<CFolderLock> m_lock;
  int m_error = 0;
};

// A change of nginx.conf's lines (read without line ends, bounded as every line
// file: file_lines.h): it edits lines in place and answers true to have them
// written, false to leave the file as it is. It runs under the folder's lock.
using NginxConfChange = std::function<bool(std::vector<std::string>& lines)>;

// Results of RewriteNginxConf.
enum NginxConfResult {
  kNginxConfDone = 0,
  kNginxConfUnreadable = 1,  // the folder not locked or the file not read (errno); nothing changed
  kNginxConfRefused = 2,     // the change answered false; nothing changed
  kNginxConfUnwritable = 3,  // the replacement failed (errno); the file is old or new (atomic_file.h)
};

// Takes the lock, reads nginx.conf's lines, applies change and replaces the file
// with the changed lines (keeping its permission bits).
int RewriteNginxConf(const NginxConfChange& change);
// The same for a caller that holds lock already (it changes other files under the
// same hold). kNginxConfUnreadable when lock is not held.
int RewriteNginxConfHeld(const CNginxConfLock& lock, const NginxConfChange& change);

#endif  // CORVBASE_NGINX_CONF_LOCK_H_
