// Authentication against the configured user and hash, and the per-address
// lock-out, with a driven clock.
#include "agent/authentication.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

#include "agent/agent_test_util.h"
#include "corvbase/log_limit.h"
#include "corvbase/mp_time.h"
#include "corvbase/test_util.h"
#include "corvguard/password_hash.h"
#include "message/rest/error_code.h"

namespace {

const char kKey[] = "Corv-Key#2024";

std::atomic<int64_t> g_now{1700000000};
int64_t TestClock() { return g_now.load(); }

class AuthenticationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_keys = agenttest::UserKeys(kKey, &m_salt);
    m_root.WriteSystem(m_keys);
    g_now = 1700000000;
    CMpTime::SetClockHook(&TestClock);
  }
  void TearDown() override { CMpTime::SetClockHook(nullptr); }

  void At(int64_t offset) { g_now = 1700000000 + offset; }

  agenttest::AgentRoot m_root;
  std::map<std::string, std::string> m_keys;
  std::string m_salt;
  Authentication m_auth;
};

TEST_F(AuthenticationTest, BothStoredFormsAuthenticate) {
  std::string sha;
  const std::string joined = std::string(kKey) + m_salt;
  ASSERT_EQ(0, GetSha256Hash(joined, joined.size(), sha, 65));
  struct {
    const char* form;
    std::string hash;
  } forms[] = {{"pbkdf2", m_keys["hash"]}, {"salted sha-256", sha}};
  for (const auto& f : forms) {
    auto keys = m_keys;
    keys["hash"] = f.hash;
    m_root.WriteSystem(keys);
    EXPECT_EQ(0, m_auth.Init()) << f.form;
    EXPECT_EQ(0, m_auth.Auth("10.0.0.1", "admin", kKey, "Unknown")) << f.form;
    EXPECT_EQ(ERR_AUTH_FAILED, m_auth.Auth("10.0.0.1", "admin", "wrong", "Unknown")) << f.form;
    EXPECT_EQ(ERR_AUTH_FAILED, m_auth.Auth("10.0.0.1", "Admin", kKey, "Unknown")) << f.form;
    EXPECT_EQ(ERR_AUTH_FAILED, m_auth.Auth("10.0.0.1", "admin", f.hash, "Unknown")) << f.form;  // the hash is no key
    m_auth.Unlock("10.0.0.1");
  }
}

// One attempt of a lock-out sequence: when, with which user and key, and the result.
struct Attempt {
  int64_t at;
  bool rightUser;
  bool rightKey;
  int result;
};

struct LockCase {
  const char* name;
  std::vector<Attempt> attempts;
  int lockedAfter;  // IsLocked at the time of the last attempt
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.name; }

class LockOutTest : public AuthenticationTest, public ::testing::WithParamInterface<LockCase> {};

TEST_P(LockOutTest, TimeRules) {
  const LockCase& c = GetParam();
  ASSERT_EQ(0, m_auth.Init());
  for (size_t i = 0; i < c.attempts.size(); ++i) {
    const Attempt& a = c.attempts[i];
    At(a.at);
    EXPECT_EQ(a.result, m_auth.Auth("192.168.7.7", a.rightUser ? "admin" : "root", a.rightKey ? kKey : "bad", "Unknown"))
        << "attempt " << i << " at " << a.at;
  }
  EXPECT_EQ(c.lockedAfter, m_auth.IsLocked("192.168.7.7"));
}

constexpr int kOk = 0;
constexpr int kBad = ERR_AUTH_FAILED;
constexpr int kLocked = ERR_CLIENT_IP_LOCKED;

INSTANTIATE_TEST_SUITE_P(
    Cases, LockOutTest,
    ::testing::Values(
        LockCase{"ThreeFailuresWithinGapsLock",
                 {{0, true, false, kBad}, {899, true, false, kBad}, {1798, true, false, kBad},
                  {1798 + 899, true, true, kLocked}},
                 1},
        LockCase{"LockRunsOutAfter900s",
                 {{0, true, false, kBad}, {1, true, false, kBad}, {2, true, false, kBad}, {901, true, true, kLocked},
                  {902, true, true, kOk}},
                 0},
        LockCase{"GapOf900RestartsCount",
                 {{0, true, false, kBad}, {900, true, false, kBad}, {1000, true, false, kBad}}, 0},
        LockCase{"RestartedCountLocksAtThird",
                 {{0, true, false, kBad}, {900, true, false, kBad}, {1000, true, false, kBad},
                  {1001, true, false, kBad}, {1001, true, true, kLocked}},
                 1},
        LockCase{"SuccessClearsCount",
                 {{0, true, false, kBad}, {1, true, false, kBad}, {2, true, true, kOk}, {3, true, false, kBad},
                  {4, true, false, kBad}, {5, true, true, kOk}},
                 0},
        LockCase{"LockedAddressIsNotCheckedOrCounted",
                 {{0, true, false, kBad}, {1, true, false, kBad}, {2, true, false, kBad}, {500, true, false, kLocked},
                  {901, true, false, kLocked}, {902, true, false, kBad}, {903, true, true, kOk}},
                 0},
        LockCase{"WrongUserCounts",
                 {{0, false, true, kBad}, {1, false, true, kBad}, {2, false, true, kBad}, {3, true, true, kLocked}},
                 1},
        LockCase{"ClockSetBackKeepsLock",
                 {{1000, true, false, kBad}, {1001, true, false, kBad}, {1002, true, false, kBad},
                  {0, true, true, kLocked}},
                 1},
        LockCase{"ClockSetBackRestartsCount",
                 {{1000, true, false, kBad}, {1001, true, false, kBad}, {5, true, false, kBad},
                  {6, true, true, kOk}},
                 0}),
    [](const ::testing::TestParamInfo<LockCase>& info) { return std::string(info.param.name); });

TEST_F(AuthenticationTest, AddressesFailIndependently) {
  ASSERT_EQ(0, m_auth.Init());
  EXPECT_EQ(kBad, m_auth.Auth("10.0.0.1", "admin", "bad", ""));
  EXPECT_EQ(kBad, m_auth.Auth("10.0.0.1", "admin", "bad", ""));
  EXPECT_EQ(kBad, m_auth.Auth("10.0.0.2", "admin", "bad", ""));
  EXPECT_EQ(kBad, m_auth.Auth("10.0.0.2", "admin", "bad", ""));
  EXPECT_EQ(kOk, m_auth.Auth("10.0.0.2", "admin", kKey, ""));  // clears 10.0.0.2 only
  EXPECT_EQ(kBad, m_auth.Auth("10.0.0.1", "admin", "bad", ""));
  EXPECT_EQ(1, m_auth.IsLocked("10.0.0.1"));
  EXPECT_EQ(0, m_auth.IsLocked("10.0.0.2"));
  EXPECT_EQ(kLocked, m_auth.Auth("10.0.0.1", "admin", kKey, ""));
  EXPECT_EQ(kOk, m_auth.Auth("10.0.0.3", "admin", kKey, ""));
  m_auth.Unlock("10.0.0.1");
  EXPECT_EQ(kOk, m_auth.Auth("10.0.0.1", "admin", kKey, ""));
}

TEST_F(AuthenticationTest, TableForgetsFailuresOlderThanLockTime) {
  ASSERT_EQ(0, m_auth.Init());
  for (int i = 0; i < 40; ++i) m_auth.Lock("10.1.0." + std::to_string(i));
  EXPECT_EQ(40u, m_auth.GetLockListSize());
  At(899);
  m_auth.Lock("10.2.0.1");
  EXPECT_EQ(41u, m_auth.GetLockListSize());
  At(900);
  m_auth.Lock("10.2.0.2");
  EXPECT_EQ(2u, m_auth.GetLockListSize());
}

// The client address as the peer names it: only the text of an address takes part
// in the lock-out; anything else is refused, even with the right key, and leaves no
// entry behind.
TEST_F(AuthenticationTest, ClientAddressTexts) {
  ASSERT_EQ(0, m_auth.Init());
  const struct {
    const char* name;
    std::string address;
    int rightKey;   // result of the right user and key
    size_t counted;  // entries after one wrong key
  } cases[] = {
      {"IPv4", "10.0.0.1", kOk, 1},
      {"IPv6", "2001:db8::1", kOk, 1},
      {"IPv4MappedIPv6", "::ffff:10.0.0.1", kOk, 1},
      {"ZoneId", "fe80::1%eth0", kBad, 0},
      {"Empty", "", kBad, 0},
      {"Absent", "Unknown", kBad, 0},
      {"TooLong", "10.0.0.1" + std::string(60000, '1'), kBad, 0},
      {"Oversized", std::string(60000, 'a'), kBad, 0},
      {"Garbage", "10.0.0.1\x1b[31m", kBad, 0},
      {"HostName", "host.example", kBad, 0},
      {"LeadingSpace", " 10.0.0.1", kBad, 0},
      {"TrailingSpace", "10.0.0.1 ", kBad, 0},
      {"InnerSpace", "10.0. 0.1", kBad, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.rightKey, m_auth.Auth(c.address, "admin", kKey, "")) << c.name;
    EXPECT_EQ(kBad, m_auth.Auth(c.address, "admin", "bad", "")) << c.name;
    EXPECT_EQ(c.counted, m_auth.GetLockListSize()) << c.name;
    m_auth.Unlock(c.address);
    EXPECT_EQ(0u, m_auth.GetLockListSize()) << c.name;
  }
}

// Every spelling of one host counts against the same entry.
TEST_F(AuthenticationTest, RespelledAddressCountsAgainstTheSameHost) {
  ASSERT_EQ(0, m_auth.Init());
  const std::vector<std::vector<std::string>> hosts = {
      {"2001:db8::1", "2001:DB8:0::1", "2001:0db8:0000:0000:0000:0000:0000:0001"},
      {"10.0.0.7", "::ffff:10.0.0.7", "::FFFF:a00:7"},
  };
  for (const auto& spellings : hosts) {
    for (const std::string& s : spellings) EXPECT_EQ(kBad, m_auth.Auth(s, "admin", "bad", "")) << s;
    for (const std::string& s : spellings) {
      EXPECT_EQ(1, m_auth.IsLocked(s)) << s;
      EXPECT_EQ(kLocked, m_auth.Auth(s, "admin", kKey, "")) << s;
    }
  }
  EXPECT_EQ(2u, m_auth.GetLockListSize());
}

// The i-th IPv4 address below a /16 prefix ("10.10.").
std::string Address(const std::string& prefix, size_t i) {
  return prefix + std::to_string(i / 256) + "." + std::to_string(i % 256);
}

// The table holds kLockTableMax addresses: the address whose last failure is oldest
// makes room, locked or not, so a new address is always counted.
TEST_F(AuthenticationTest, FullTablePushesOutTheOldestAddress) {
  const struct {
    const char* name;
    int fillFailures;  // failures of each address that fills the table
  } cases[] = {
      {"a full table of addresses that failed once locks a new address after its third failure", 1},
      {"a full table of locked addresses still locks a new address after its third failure", 3},
  };
  const std::string oldest = "10.9.0.1";  // locked first
  const std::string second = "10.9.0.2";  // next, filled like the rest
  const std::string fresh = "10.11.0.1";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Authentication auth;
    ASSERT_EQ(0, auth.Init());
    At(0);
    for (int k = 0; k < 3; ++k) auth.Lock(oldest);
    At(1);
    for (int k = 0; k < c.fillFailures; ++k) auth.Lock(second);
    At(2);
    for (size_t i = 0; i + 2 < kLockTableMax; ++i) {
      for (int k = 0; k < c.fillFailures; ++k) auth.Lock(Address("10.10.", i));
    }
    ASSERT_EQ(kLockTableMax, auth.GetLockListSize());
    At(3);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(kBad, auth.Auth(fresh, "admin", "bad", "")) << k;
    EXPECT_EQ(1, auth.IsLocked(fresh));
    EXPECT_EQ(kLocked, auth.Auth(fresh, "admin", kKey, ""));
    EXPECT_EQ(kLockTableMax, auth.GetLockListSize());
    // The new address took the place of the oldest, a locked one: that lock is gone.
    EXPECT_EQ(0, auth.IsLocked(oldest));
    // The next oldest kept its place and its count: two more failures lock it.
    At(4);
    for (int k = 0; k < 2; ++k) auth.Lock(second);
    EXPECT_EQ(1, auth.IsLocked(second));
    EXPECT_EQ(c.fillFailures == 3 ? 1 : 0, auth.IsLocked(Address("10.10.", 0)));
    EXPECT_EQ(kLockTableMax, auth.GetLockListSize());
    // Once the locks have run out, the table is swept on the next failure.
    At(900 + 4);
    EXPECT_EQ(kBad, auth.Auth(oldest, "admin", "bad", ""));
    EXPECT_EQ(1u, auth.GetLockListSize());
  }
}

// The lock of an address that has logged in is logged however many lock lines a
// flood of other addresses has used up, once per lock.
TEST_F(AuthenticationTest, KnownClientLockIsLoggedAfterAFlood) {
  // One line of a kind per interval, and an interval that does not end in this test.
  PeerLogLimiter().SetLimits(1, UINT64_MAX / 2);
  struct RestoreLimits {
    ~RestoreLimits() { PeerLogLimiter().SetLimits(kPeerLogBurst, kPeerLogIntervalMs); }
  } restore;
  ASSERT_EQ(0, m_auth.Init());
  const std::string client = "127.0.0.1";
  const std::string stranger = "10.15.0.9";  // never logged in
  EXPECT_EQ(kOk, m_auth.Auth(client, "admin", kKey, ""));
  for (size_t i = 0; i < 20; ++i) {
    for (int k = 0; k < 3; ++k) m_auth.Lock(Address("10.14.", i));
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(kBad, m_auth.Auth(stranger, "admin", "bad", "")) << k;
  for (int k = 0; k < 3; ++k) EXPECT_EQ(kBad, m_auth.Auth("::ffff:127.0.0.1", "admin", "bad", "")) << k;
  EXPECT_EQ(1, m_auth.IsLocked(client));
  m_auth.Lock(client);  // counted against a lock already written
  const std::string log = m_root.LogText();
  EXPECT_EQ(1, corvtest::Count(log, "Failed trying times is over 3, 127.0.0.1 is locked.")) << log;
  EXPECT_EQ(0, corvtest::Count(log, "Failed trying times is over 3, " + stranger + " is locked.")) << log;
  // The next lock of the client is logged again.
  At(900);
  EXPECT_EQ(kOk, m_auth.Auth(client, "admin", kKey, ""));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(kBad, m_auth.Auth(client, "admin", "bad", "")) << k;
  EXPECT_EQ(2, corvtest::Count(m_root.LogText(), "Failed trying times is over 3, 127.0.0.1 is locked."));
}

TEST_F(AuthenticationTest, MissingConfiguration) {
  struct {
    const char* drop;
    int init;
    int auth;
    size_t counted;
  } cases[] = {
      {"name", -1, ERR_INTERNAL, 0},  // not counted against the address
      {"hash", -1, ERR_INTERNAL, 0},
      {"sl", 0, ERR_AUTH_FAILED, 1},  // no salt: the check fails and counts
  };
  for (const auto& c : cases) {
    auto keys = m_keys;
    keys.erase(c.drop);
    m_root.WriteSystem(keys);
    Authentication auth;
    EXPECT_EQ(c.init, auth.Init()) << c.drop;
    EXPECT_EQ(c.auth, auth.Auth("10.0.0.9", "admin", kKey, "")) << c.drop;
    EXPECT_EQ(c.counted, auth.GetLockListSize()) << c.drop;
  }
}

TEST_F(AuthenticationTest, ChangedPasswordCountsFromNextRequest) {
  ASSERT_EQ(0, m_auth.Init());
  EXPECT_EQ(kOk, m_auth.Auth("10.0.0.1", "admin", kKey, ""));
  m_root.WriteSystem(agenttest::UserKeys("New-Key!77"));
  EXPECT_EQ(kBad, m_auth.Auth("10.0.0.1", "admin", kKey, ""));
  EXPECT_EQ(kOk, m_auth.Auth("10.0.0.1", "admin", "New-Key!77", ""));
}

}  // namespace
