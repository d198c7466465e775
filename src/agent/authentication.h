// Admission of REST requests: the user name and key of every request are compared
// with the configured agent user and password hash, and a client address that
// fails three times in a row, each failure less than 900 s after the one before,
// is refused for 900 s whatever it sends.
//
// The client address is what the peer names (REMOTE_ADDR). Only the text of an IPv4
// or IPv6 address is admitted, and the lock-out table keys it in its canonical form
// (CIP::CanonicalIP), so one host cannot get fresh counts by spelling its address
// another way; any other text is refused before the table or the key is looked at.
// The table holds at most kLockTableMax addresses: entries whose last failure lies
// kLockSeconds back are dropped, and when it is full the address whose last failure
// is oldest makes room, locked or not. So the table never stops counting: a new
// address is still locked at its third failure, however many addresses a flood
// has locked before (a flood can only shorten the oldest locks).
//
// Addresses that have logged in since the agent started (at most kLockTableMax, the
// first ones; only a right user and key adds one) are known clients. The line that
// says a known client is locked is always written, once per lock, never held back by
// the limiter of peers' lines (PEERLOG), so a flood of other addresses cannot hide
// that a real client has been locked out.
//
// One process-wide object (g_authentication); the receive thread calls Auth for
// every request, the main thread Init during start-up. Every member is read and
// written under m_lock (GUARDED_BY), which is a leaf: no other lock is taken while
// it is held (the log's aside).
#ifndef AGENT_AUTHENTICATION_H_
#define AGENT_AUTHENTICATION_H_

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "corvbase/thread_annotations.h"

// Lock-out rules: kLockFailCount failures, each less than kLockSeconds after the
// one before, lock an address for kLockSeconds.
constexpr int64_t kLockFailCount = 3;
constexpr uint64_t kLockSeconds = 900;
// Addresses the lock-out table holds at most, and known clients remembered at most.
constexpr size_t kLockTableMax = 4096;

// One client address that has failed and not yet succeeded.
struct ClientLockInfo {
  int locked;             // 1 while the address is locked
  int64_t failCount;      // failures counted in the current run
  uint64_t lastFailTime;  // seconds at the last counted failure
  uint64_t lockTime;      // seconds at which the address was locked, 0 before
  std::string clientIP;   // REMOTE_ADDR in its canonical form (CIP::CanonicalIP)
};

class Authentication {
 public:
  Authentication();
  ~Authentication();
  Authentication(const Authentication&) = delete;
  Authentication& operator=(const Authentication&) = delete;

  // Reads the configured user name and hash. 0, or -1 when either is missing.
  int Init() EXCLUDES(m_lock);
  // CheckUserPwd of the request's address, user and key; the certificate subject is
  // not used. 0, ERR_INTERNAL, ERR_CLIENT_IP_LOCKED or ERR_AUTH_FAILED.
  int Auth(const std::string& clientIP, const std::string& user, const std::string& key, std::string certDN)
      EXCLUDES(m_lock);
  // Re-reads the configured user and hash (a password changed by the administration
  // tool counts from the next request), refuses an address that is no IP address
  // (ERR_AUTH_FAILED, nothing counted) and a locked one, checks user and key, and
  // counts a failure against the address.
  int CheckUserPwd(const std::string& clientIP, const std::string& user, const std::string& key) EXCLUDES(m_lock);
  // true when user is the configured user and the key hashes to the stored hash in
  // either stored form: PBKDF2 (current) or hex SHA-256 of key and salt (older).
  bool Check(const std::string& user, const std::string& key) EXCLUDES(m_lock);
  // Counts one failure of the address, locking it at the third. Text that is no IP
  // address is not counted.
  void Lock(const std::string& clientIP) EXCLUDES(m_lock);
  // The address's locked flag, after removing an entry whose lock has run out; 0 for
  // text that is no IP address.
  int IsLocked(const std::string& clientIP) EXCLUDES(m_lock);
  // Forgets the address (in any spelling).
  void Unlock(const std::string& clientIP) EXCLUDES(m_lock);
  // Entries in the lock-out table.
  size_t GetLockListSize() EXCLUDES(m_lock);

 private:
  // Counts one failure of a canonical address (Lock).
  void CountFailure(const std::string& address) EXCLUDES(m_lock);
  // Index of the canonical address's entry in the lock-out table, or -1.
  int FindEntry(const std::string& address) const REQUIRES(m_lock);
  // Drops the entry whose last failure is oldest, locked or not. The table is not
  // empty.
  void DropOldest() REQUIRES(m_lock);
  // Drops the entries whose last failure lies kLockSeconds or more back.
  void DropStaleEntries(uint64_t now) REQUIRES(m_lock);
  // true when the canonical address is locked out now, which refuses a request
  // before its credentials are looked at; an entry whose lock has run out is removed
  // first.
  bool IsLockedOut(const std::string& address, uint64_t now) REQUIRES(m_lock);

  CMutex m_lock;
  std::string m_userName GUARDED_BY(m_lock);  // configured agent user ("System"/"name")
  std::string m_userHash GUARDED_BY(m_lock);  // configured key hash ("System"/"hash")
  // The lock-out table, at most kLockTableMax entries.
  std::vector<ClientLockInfo> m_lockList GUARDED_BY(m_lock);
  // Canonical addresses logged in since start, at most kLockTableMax.
  std::set<std::string> m_knownClients GUARDED_BY(m_lock);
};

extern Authentication g_authentication;

#endif  // AGENT_AUTHENTICATION_H_
