#include "agent/authentication.h"

#include <algorithm>

#include "corvbase/config_parser.h"
#include "corvbase/ip.h"
#include "corvbase/log_limit.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "corvbase/mp_time.h"
#include "corvguard/password_hash.h"
#include "include/corv_config_names.h"
#include "message/rest/error_code.h"

Authentication g_authentication;

namespace {

// Output size granted to the 64-digit SHA-256 text and its terminator.
constexpr uint64_t kSha256TextRoom = 65;

// Compares two texts in time that depends on their lengths only, never on where
// they differ.
bool SameText(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff = static_cast<unsigned char>(diff | (a[i] ^ b[i]));
  return diff == 0;
}

// At least kLockSeconds have passed from `then` to `now` (a clock set back never counts).
bool LockTimePassed(uint64_t then, uint64_t now) { return now >= then && now - then >= kLockSeconds; }

}  // namespace

Authentication::Authentication() = default;

// The process-wide object is never destroyed while the agent runs.
Authentication::~Authentication() { ClearString(m_userHash); }

int Authentication::Init() {
  std::string name;
  std::string hash;
  CConfigXmlParser& config = CConfigXmlParser::GetInstance();
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_NAME, name) != 0) {
    COMMLOG(LOG_ERROR, "parse xml config failed ,key is name");
    return -1;
  }
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_HASH, hash) != 0) {
    COMMLOG(LOG_ERROR, "parse xml config failed, key is hash");
    return -1;
  }
  CMutexLock lock(&m_lock);
  m_userName = name;
  m_userHash = hash;
  ClearString(hash);
  return 0;
}

int Authentication::Auth(const std::string& clientIP, const std::string& user, const std::string& key,
                         std::string certDN) {
  (void)certDN;
  LOGGUARD();
  return CheckUserPwd(clientIP, user, key);
}

int Authentication::CheckUserPwd(const std::string& clientIP, const std::string& user, const std::string& key) {
  std::string name;
  std::string hash;
  CConfigXmlParser& config = CConfigXmlParser::GetInstance();
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_NAME, name) != 0) {
    COMMLOG(LOG_ERROR, "parse xml config failed ,key is name");
    return ERR_INTERNAL;
  }
  if (config.GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_HASH, hash) != 0) {
    COMMLOG(LOG_ERROR, "parse xml config failed, key is hash");
    return ERR_INTERNAL;
  }
  // Only an address can be locked out: any other text would take a place in the
  // table that no host can ever clear.
  std::string address;
  if (CIP::CanonicalIP(clientIP, address) != 0) {
    ClearString(hash);
    PEERLOG("client address refused", LOG_ERROR, "Client IP address \"%s\" is not an IP address.",
            LogField(clientIP).c_str());
    return ERR_AUTH_FAILED;
  }
  {
    CMutexLock lock(&m_lock);
    m_userName = name;
    m_userHash = hash;
    ClearString(hash);
    if (IsLockedOut(address, CMpTime::GetTimeSec())) {
      PEERLOG("locked address refused", LOG_ERROR, "Client IP address %s is locked.", address.c_str());
      return ERR_CLIENT_IP_LOCKED;
    }
  }

  if (Check(user, key)) {
    {
      CMutexLock lock(&m_lock);
      int i = FindEntry(address);
      if (i >= 0) m_lockList.erase(m_lockList.begin() + i);
      if (m_knownClients.size() < kLockTableMax) m_knownClients.insert(address);
    }
    COMMLOG(LOG_INFO, "Client IP address %s is unlocked.", address.c_str());
    return 0;
  }
  PEERLOG("check user failed", LOG_ERROR, "Check user failed.");
  CountFailure(address);
  return ERR_AUTH_FAILED;
}

bool Authentication::Check(const std::string& user, const std::string& key) {
  std::string salt;
  if (CConfigXmlParser::GetInstance().GetValueString(CFG_SECTION_SYSTEM, CFG_KEY_SL, salt) != 0) {
    COMMLOG(LOG_ERROR, "Get salt from xml failed.");
    return false;
  }
  // Both stored forms are computed before anything is compared, whatever the user.
  std::string joined = key + salt;
  std::string shaText;
  int rc = GetSha256Hash(joined, joined.size(), shaText, kSha256TextRoom);
  ClearString(joined);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "GetSha256Hash failed, iRet = %d.", rc);
    return false;
  }
  std::string pbkdf2Text;
  rc = PBKDF2Hash(key, salt, pbkdf2Text);
  if (rc != 0) {
    ClearString(shaText);
    COMMLOG(LOG_ERROR, "PBKDF2Hash failed, iRet = %d.", rc);
    return false;
  }

  bool userOk;
  bool hashOk;
  {
    CMutexLock lock(&m_lock);
    userOk = SameText(user, m_userName);
    const bool shaOk = SameText(m_userHash, shaText);
    const bool pbkdf2Ok = SameText(m_userHash, pbkdf2Text);
    hashOk = shaOk || pbkdf2Ok;
  }
  ClearString(shaText);
  ClearString(pbkdf2Text);
  if (userOk && hashOk) return true;
  PEERLOG("check failed", LOG_ERROR, "Check failed, auth user.");
  return false;
}

void Authentication::Lock(const std::string& clientIP) {
  std::string address;
  if (CIP::CanonicalIP(clientIP, address) == 0) CountFailure(address);
}

void Authentication::CountFailure(const std::string& address) {
  const uint64_t now = CMpTime::GetTimeSec();
  CMutexLock lock(&m_lock);
  DropStaleEntries(now);
  int i = FindEntry(address);
  if (i < 0) {
    if (m_lockList.size() >= kLockTableMax) DropOldest();
    m_lockList.push_back(ClientLockInfo{0, 1, now, 0, address});
    return;
  }
  ClientLockInfo& entry = m_lockList[static_cast<size_t>(i)];
  if (now >= entry.lastFailTime && now - entry.lastFailTime < kLockSeconds) {
    ++entry.failCount;
  } else {
    entry.locked = 0;
    entry.failCount = 1;
  }
  if (entry.failCount >= kLockFailCount) {
    if (entry.locked == 0 && m_knownClients.count(address) != 0) {
      // A client that has logged in: its operator must be able to see why it is
      // refused now, whatever else peers have provoked.
      COMMLOG(LOG_INFO, "Failed trying times is over %d, %s is locked.", static_cast<int>(kLockFailCount),
              address.c_str());
    } else {
      PEERLOG("address locked", LOG_INFO, "Failed trying times is over %d, %s is locked.",
              static_cast<int>(kLockFailCount), address.c_str());
    }
    entry.locked = 1;
    entry.lockTime = now;
  }
  entry.lastFailTime = now;
}

int Authentication::IsLocked(const std::string& clientIP) {
  std::string address;
  if (CIP::CanonicalIP(clientIP, address) != 0) return 0;
  CMutexLock lock(&m_lock);
  return IsLockedOut(address, CMpTime::GetTimeSec()) ? 1 : 0;
}

void Authentication::Unlock(const std::string& clientIP) {
  std::string address;
  if (CIP::CanonicalIP(clientIP, address) != 0) return;
  CMutexLock lock(&m_lock);
  int i = FindEntry(address);
  if (i >= 0) m_lockList.erase(m_lockList.begin() + i);
}

size_t Authentication::GetLockListSize() {
  CMutexLock lock(&m_lock);
  return m_lockList.size();
}

int Authentication::FindEntry(const std::string& address) const {
  for (size_t i = 0; i < m_lockList.size(); ++i) {
    if (m_lockList[i].clientIP == address) return static_cast<int>(i);
  }
  return -1;
}

void Authentication::DropOldest() {
  // Locked or not: a table that kept every lock would stop counting once a flood had
  // filled it with locks, and then never lock a new address.
  auto oldest = m_lockList.begin();
  for (auto it = m_lockList.begin(); it != m_lockList.end(); ++it) {
    if (it->lastFailTime < oldest->lastFailTime) oldest = it;
  }
  m_lockList.erase(oldest);
}

void Authentication::DropStaleEntries(uint64_t now) {
  // A locked entry's last failure is the one that locked it, so this drops locks
  // that have run out as well; what stays behaves exactly as before.
  m_lockList.erase(std::remove_if(m_lockList.begin(), m_lockList.end(),
                                  [now](const ClientLockInfo& e) { return LockTimePassed(e.lastFailTime, now); }),
                   m_lockList.end());
}

bool Authentication::IsLockedOut(const std::string& address, uint64_t now) {
  DropStaleEntries(now);
  int i = FindEntry(address);
  if (i < 0) return false;
  ClientLockInfo& entry = m_lockList[static_cast<size_t>(i)];
  if (entry.locked == 0) return false;
  if (LockTimePassed(entry.lockTime, now)) {
    m_lockList.erase(m_lockList.begin() + i);
    return false;
  }
  return true;
}
