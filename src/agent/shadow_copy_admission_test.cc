#include "agent/shadow_copy_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "message/tcp/memory_request.h"

namespace {

using Admission = CShadowCopyAdmission;

// Each bound at its edge: one below it goes, at it the call is refused, with the
// reason the client reads. A thaw or end of backup is bounded by what its kind
// holds hung alone, never by what waits or how long it waited; the freeze
// monitor's calls always go.
TEST(ShadowCopyAdmissionTest, Rules) {
  const uint64_t hungMs = 60000;
  const uint64_t kArrival = UINT64_MAX;  // judged at its arrival
  const struct {
    const char* name;
    ShadowCopyKind kind;
    ShadowCopyLoad load;  // of its kind: waiting, of its client; hung, of its client
    uint64_t waitedMs;
    bool workerHeld;
    Admission::Verdict verdict;
    const char* why;
  } cases[] = {
      {"nothing held", kStartsAHold, ShadowCopyLoad{0, 0, 0, 0}, kArrival, false, Admission::kGoes, "it goes"},
      {"one below each bound", kStartsAHold, ShadowCopyLoad{15, 3, 7, 1}, kArrival, false, Admission::kGoes,
       "it goes"},
      {"its client has 4 waiting", kStartsAHold, ShadowCopyLoad{4, 4, 0, 0}, kArrival, false,
       Admission::kClientWaiting,
       "this client has 4 shadow-copy freezes waiting (4 at most); send it again once one of them has been answered"},
      {"the clients have 16 waiting", kStartsAHold, ShadowCopyLoad{16, 1, 0, 0}, kArrival, false,
       Admission::kAllWaiting,
       "16 shadow-copy freezes of clients wait (16 at most); send it again once one of them has been answered"},
      {"its client has 2 hung", kStartsAHold, ShadowCopyLoad{1, 1, 2, 2}, kArrival, false, Admission::kClientHung,
       "2 shadow-copy freezes of this client hang in their plug-in (2 at most); send it again once one of them has "
       "returned"},
      {"the clients have 8 hung", kStartsAHold, ShadowCopyLoad{0, 0, 8, 1}, kArrival, false, Admission::kAllHung,
       "8 shadow-copy freezes of clients hang in their plug-in (8 at most); send it again once one of them has "
       "returned"},
      // Waiting, it is already counted: only what hangs, the time and the worker.
      {"waiting, its client at 4 waiting", kStartsAHold, ShadowCopyLoad{16, 4, 7, 1}, 119999, false,
       Admission::kGoes, "it goes"},
      {"waiting, its client has 2 hung", kStartsAHold, ShadowCopyLoad{1, 1, 2, 2}, 0, false, Admission::kClientHung,
       "2 shadow-copy freezes of this client hang in their plug-in (2 at most); send it again once one of them has "
       "returned"},
      {"waiting, the clients have 8 hung", kStartsAHold, ShadowCopyLoad{1, 1, 8, 0}, 0, false, Admission::kAllHung,
       "8 shadow-copy freezes of clients hang in their plug-in (8 at most); send it again once one of them has "
       "returned"},
      {"waited twice the hung-call time", kStartsAHold, ShadowCopyLoad{1, 1, 0, 0}, 120000, false,
       Admission::kWaitedTooLong,
       "it waited 120 s in the shadow-copy worker's queue without starting (120 s at most); send it again"},
      {"the worker held by a call past the stand-ins", kStartsAHold, ShadowCopyLoad{1, 1, 0, 0}, 0, true,
       Admission::kWorkerHeld,
       "a call that hangs keeps the shadow-copy worker, and no stand-in thread is left for it; send it again once "
       "it has returned"},
      // A thaw or end of backup: however many wait, however long it waited.
      {"a thaw beside 16 waiting", kEndsAHold, ShadowCopyLoad{16, 4, 7, 1}, kArrival, false, Admission::kGoes,
       "it goes"},
      {"a thaw waiting 10 minutes", kEndsAHold, ShadowCopyLoad{40, 20, 7, 1}, 600000, false, Admission::kGoes,
       "it goes"},
      {"a thaw of a client with 2 thaws hung", kEndsAHold, ShadowCopyLoad{0, 0, 2, 2}, kArrival, false,
       Admission::kClientHung,
       "2 shadow-copy thaws or ends of backup of this client hang in their plug-in (2 at most); send it again once "
       "one of them has returned"},
      {"a thaw waiting while the clients have 8 thaws hung", kEndsAHold, ShadowCopyLoad{1, 1, 8, 1}, 0, false,
       Admission::kAllHung,
       "8 shadow-copy thaws or ends of backup of clients hang in their plug-in (8 at most); send it again once one "
       "of them has returned"},
      {"a thaw behind the worker held", kEndsAHold, ShadowCopyLoad{1, 1, 0, 0}, 0, true, Admission::kWorkerHeld,
       "a call that hangs keeps the shadow-copy worker, and no stand-in thread is left for it; send it again once "
       "it has returned"},
      // The freeze monitor's: never refused here.
      {"the monitor's, all held", kSupervisionCall, ShadowCopyLoad{16, 4, 8, 2}, kArrival, false, Admission::kGoes,
       "it goes"},
      {"the monitor's, waiting long behind a held worker", kSupervisionCall, ShadowCopyLoad{16, 4, 8, 2}, 600000,
       true, Admission::kGoes, "it goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Admission::Verdict got = c.waitedMs == kArrival
                                       ? Admission::OnArrival(c.kind, c.load)
                                       : Admission::WhileWaiting(c.kind, c.load, c.waitedMs, hungMs, c.workerHeld);
    EXPECT_EQ(c.verdict, got);
    EXPECT_EQ(c.why, Admission::Describe(c.kind, got, c.load, c.waitedMs, hungMs));
  }
}

// Which calls start a hold and which end one.
TEST(ShadowCopyAdmissionTest, KindOfAPath) {
  for (const char* path : {"/sqlserver/databases/action/freeze", "/exchange/databases/action/freeze",
                           "/device/filesystems/action/freeze", "/app/action/freeze"}) {
    EXPECT_EQ(kStartsAHold, Admission::KindOf(path)) << path;
  }
  for (const char* path : {"/sqlserver/databases/action/unfreeze", "/exchange/databases/action/unfreeze",
                           "/device/filesystems/action/unfreeze", "/app/action/unfreeze", "/app/action/unfreezeex",
                           "/app/action/endbackup"}) {
    EXPECT_EQ(kEndsAHold, Admission::KindOf(path)) << path;
  }
}

// A refused call's answer: the busy code, which a client sends again on, and the
// reason as its message, in the error body the client reads.
TEST(ShadowCopyAdmissionTest, RefusalIsTheBusyCodeWithItsReason) {
  CResponseMsg response(static_cast<FCGX_Request*>(nullptr));
  Admission::Refuse("its reason", response);
  Json::Value body;
  response.PackageReponse(body);
  EXPECT_EQ(std::to_string(ERR_SYSTEM_BUSY), body["errorCode"].asString());
  EXPECT_EQ("Shadow-copy call refused: its reason.", body["errorMessage"].asString());
}

// A client is its REMOTE_ADDR in canonical form, so that one host is one client
// however its address is spelt.
TEST(ShadowCopyAdmissionTest, ClientIsTheCanonicalAddress) {
  const struct {
    const char* remoteAddr;  // null: none given
    const char* client;
  } cases[] = {
      {"10.0.0.7", "10.0.0.7"}, {"::ffff:10.0.0.7", "10.0.0.7"}, {"FE80:0::01", "fe80::1"}, {nullptr, "Unknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remoteAddr != nullptr ? c.remoteAddr : "none");
    std::vector<std::string> env = {"REQUEST_METHOD=PUT"};
    if (c.remoteAddr != nullptr) env.push_back(std::string("REMOTE_ADDR=") + c.remoteAddr);
    CMemoryFcgxRequest fcgx(env, "{}");
    CRequestMsg request(fcgx.Get());
    EXPECT_EQ(c.client, Admission::ClientOf(request));
  }
}

}  // namespace
