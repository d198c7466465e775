#include "corvbase/nginx_conf_lock.h"

#include <cerrno>
#include <mutex>

#include "corvbase/ipc_file.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "include/corv_general.h"

namespace {

// Whether this process holds the lock; guarded by g_heldLock.
std::mutex g_heldLock;
bool g_held = false;

}  // namespace

std::string NginxConfFilePath() { return CPath::GetInstance().GetNginxConfFilePath(NGINX_CONF_FILE_NAME); }

CNginxConfLock::CNginxConfLock(CFolderLock::Mode mode) {
  {
    std::lock_guard<std::mutex> guard(g_heldLock);
    if (g_held) {
      m_error = EDEADLK;
      COMMLOG(LOG_ERROR, "The nginx configuration folder's lock is taken twice by one process; the second hold "
              "fails.");
      errno = m_error;
      return;
    }
    g_held = true;
  }
  const std::string conf = NginxConfFilePath();
  std::unique_ptr<CFolderLock> lock(new CFolderLock(conf.substr(0, conf.find_last_of('/')), mode));
  if (!lock->Held()) {
    m_error = lock->Error();
    std::lock_guard<std::mutex> guard(g_heldLock);
    g_held = false;
    errno = m_error;
    return;
  }
  m_lock = std::move(lock);
}

CNginxConfLock::~CNginxConfLock() { Release(); }

void CNginxConfLock::Release() {
  if (m_lock == nullptr) return;
  m_lock.reset();
  std::lock_guard<std::mutex> guard(g_heldLock);
  g_held = false;
}

int RewriteNginxConf(const NginxConfChange& change) {
  CNginxConfLock lock;
  return RewriteNginxConfHeld(lock, change);
}

int RewriteNginxConfHeld(const CNginxConfLock& lock, const NginxConfChange& change) {
  if (!lock.Held()) {
    errno = lock.Error();
    return kNginxConfUnreadable;
  }
  const std::string path = NginxConfFilePath();
  std::vector<std::string> lines;
  if (CIPCFile::ReadFile(path, lines) != 0) return kNginxConfUnreadable;
  if (!change(lines)) return kNginxConfRefused;
  return CIPCFile::WriteFile(path, lines) == 0 ? kNginxConfDone : kNginxConfUnwritable;
}
