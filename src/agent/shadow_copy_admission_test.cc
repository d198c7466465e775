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
// reason the client reads.
TEST(ShadowCopyAdmissionTest, Rules) {
  const uint64_t hungMs = 60000;
  const struct {
    const char* name;
    ShadowCopyLoad load;  // waiting, of its client; hung, of its client
    uint64_t waitedMs;  // UINT64_MAX: judged at its arrival
    bool workerHeld;
    Admission::Verdict verdict;
    const char* why;
  } cases[] = {
      {"nothing held", ShadowCopyLoad{0, 0, 0, 0}, UINT64_MAX, false, Admission::kGoes, "it goes"},
      {"one below each bound", ShadowCopyLoad{15, 3, 7, 1}, UINT64_MAX, false, Admission::kGoes, "it goes"},
      {"its client has 4 waiting", ShadowCopyLoad{4, 4, 0, 0}, UINT64_MAX, false, Admission::kClientWaiting,
       "this client has 4 shadow-copy calls waiting (4 at most); send it again once one of them has been answered"},
      {"the clients have 16 waiting", ShadowCopyLoad{16, 1, 0, 0}, UINT64_MAX, false, Admission::kAllWaiting,
       "16 shadow-copy calls of clients wait (16 at most); send it again once one of them has been answered"},
      {"its client has 2 hung", ShadowCopyLoad{1, 1, 2, 2}, UINT64_MAX, false, Admission::kClientHung,
       "2 shadow-copy calls of this client hang in their plug-in (2 at most); send it again once one of them has "
       "returned"},
      {"the clients have 8 hung", ShadowCopyLoad{0, 0, 8, 1}, UINT64_MAX, false, Admission::kAllHung,
       "8 shadow-copy calls of clients hang in their plug-in (8 at most); send it again once one of them has "
       "returned"},
      // Waiting, it is already counted: only what hangs, the time and the worker.
      {"waiting, its client at 4 waiting", ShadowCopyLoad{16, 4, 7, 1}, 119999, false, Admission::kGoes, "it goes"},
      {"waiting, its client has 2 hung", ShadowCopyLoad{1, 1, 2, 2}, 0, false, Admission::kClientHung,
       "2 shadow-copy calls of this client hang in their plug-in (2 at most); send it again once one of them has "
       "returned"},
      {"waiting, the clients have 8 hung", ShadowCopyLoad{1, 1, 8, 0}, 0, false, Admission::kAllHung,
       "8 shadow-copy calls of clients hang in their plug-in (8 at most); send it again once one of them has "
       "returned"},
      {"waited twice the hung-call time", ShadowCopyLoad{1, 1, 0, 0}, 120000, false, Admission::kWaitedTooLong,
       "it waited 120 s in the shadow-copy worker's queue without starting (120 s at most); send it again"},
      {"the worker held by a call past the stand-ins", ShadowCopyLoad{1, 1, 0, 0}, 0, true, Admission::kWorkerHeld,
       "a call that hangs keeps the shadow-copy worker, and no stand-in thread is left for it; send it again once "
       "it has returned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Admission::Verdict got = c.waitedMs == UINT64_MAX
                                       ? Admission::OnArrival(c.load)
                                       : Admission::WhileWaiting(c.load, c.waitedMs, hungMs, c.workerHeld);
    EXPECT_EQ(c.verdict, got);
    EXPECT_EQ(c.why, Admission::Describe(got, c.load, c.waitedMs, hungMs));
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
