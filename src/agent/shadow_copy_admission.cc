// What the clients' shadow-copy calls may hold of the shadow-copy worker (see the
// header).
#include "agent/shadow_copy_admission.h"

#include "corvbase/ip.h"
#include "corvbase/mp_string.h"
#include "include/corv_rest.h"
#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

// Truncates to whole seconds, so with the test's 60000 ms hung-call time a limit of 120000 ms
// reads "120 s" and a wait of 119999 ms would read "119 s".
std::string Seconds(uint64_t ms) { return std::to_string(ms / 1000) + " s"; }

// The calls of a kind, as the client reads them.
const char* CallsOf(ShadowCopyKind kind) {
  // Any kind but kEndsAHold reads as freezes; the monitor's calls only ever get kGoes from both
  // judges, so their name never reaches a refusal.
  return kind == kEndsAHold ? "shadow-copy thaws or ends of backup" : "shadow-copy freezes";
}

}  // namespace

std::string CShadowCopyAdmission::ClientOf(const CRequestMsg& request) {
  const std::string address = request.GetHttpRequest().GetRemoteAddr();
  std::string canonical;
  // A nonzero return from CanonicalIP leaves the raw REMOTE_ADDR as the client, so two spellings
  // of one host count as one client only when both canonicalise.
  return CIP::CanonicalIP(address, canonical) == 0 ? canonical : address;
}

std::string CShadowCopyAdmission::Name(ShadowCopyKind kind, const std::string& client) {
  // The monitor's thaw has no client, so the client argument is not read for it.
  if (kind == kSupervisionCall) return "the freeze monitor's thaw";
  return std::string(kind == kEndsAHold ? "a thaw or end of backup" : "a freeze") + " from client " + LogField(client);
}

ShadowCopyKind CShadowCopyAdmission::KindOf(const std::string& path) {
  // Paths are compared by value against these four constants; every other path, a mistyped one
  // too, is judged as ending a hold and so is bounded only by what its kind holds hung.
  static const std::string* const kFreezes[] = {
      &REST_PATH_SQLSERVER_DATABASES_ACTION_FREEZE, &REST_PATH_EXCHANGE_DATABASES_ACTION_FREEZE,
      &REST_PATH_DEVICE_FILESYSTEMS_ACTION_FREEZE, &REST_PATH_APP_ACTION_FREEZE};
  for (const std::string* freeze : kFreezes) {
    if (path == *freeze) return kStartsAHold;
  }
  return kEndsAHold;
}

CShadowCopyAdmission::Verdict CShadowCopyAdmission::OnArrival(ShadowCopyKind kind, const ShadowCopyLoad& load) {
  if (kind == kSupervisionCall) return kGoes;
  // Hung bounds are checked before waiting bounds, and per client before all clients. So load {16,
  // 4, 8, 2} for a freeze yields kClientHung, the first bound met.
  if (load.hungOfClient >= kHungPerClient) return kClientHung;
  if (load.hung >= kHung) return kAllHung;
  // A thaw or end of backup has passed its only bounds here; the counts that wait are never read
  // for it.
  if (kind == kEndsAHold) return kGoes;
  // The arriving call is not in load yet: with 3 of its client waiting it goes and becomes the
  // 4th, and at 4 it is refused.
  if (load.waitingOfClient >= kWaitingPerClient) return kClientWaiting;
  if (load.waiting >= kWaiting) return kAllWaiting;
  return kGoes;
}

CShadowCopyAdmission::Verdict CShadowCopyAdmission::WhileWaiting(ShadowCopyKind kind, const ShadowCopyLoad& load,
                                                                 uint64_t waitedMs, uint64_t hungMs, bool workerHeld) {
  // A waiting call is already counted among those waiting, so only the hung bounds, the held
  // worker and the time are judged again.
  if (kind == kSupervisionCall) return kGoes;
  if (load.hungOfClient >= kHungPerClient) return kClientHung;
  if (load.hung >= kHung) return kAllHung;
  // Every client call is refused here, whatever its kind, once the hung bounds have passed.
  if (workerHeld) return kWorkerHeld;
  // Thaws never time out. A freeze with hungMs 60000 has a limit of 120000, so it goes at 119999
  // ms and is refused at 120000 ms.
  if (kind == kStartsAHold && waitedMs >= GetWaitLimitMs(hungMs)) return kWaitedTooLong;
  return kGoes;
}

std::string CShadowCopyAdmission::Describe(ShadowCopyKind kind, Verdict verdict, const ShadowCopyLoad& load,
                                           uint64_t waitedMs, uint64_t hungMs) {
  const std::string calls = CallsOf(kind);
  // kGoes leaves the switch for the closing "it goes"; each other verdict returns its own message.
  switch (verdict) {
    case kGoes:
      break;
    case kClientWaiting:
      return "this client has " + std::to_string(load.waitingOfClient) + " " + calls + " waiting (" +
             std::to_string(kWaitingPerClient) + " at most); send it again once one of them has been answered";
    case kAllWaiting:
      return std::to_string(load.waiting) + " " + calls + " of clients wait (" + std::to_string(kWaiting) +
             " at most); send it again once one of them has been answered";
    case kClientHung:
      return std::to_string(load.hungOfClient) + " " + calls + " of this client hang in their plug-in (" +
             std::to_string(kHungPerClient) + " at most); send it again once one of them has returned";
    case kAllHung:
      return std::to_string(load.hung) + " " + calls + " of clients hang in their plug-in (" +
             std::to_string(kHung) + " at most); send it again once one of them has returned";
    case kWaitedTooLong:
      return "it waited " + Seconds(waitedMs) + " in the shadow-copy worker's queue without starting (" +
             Seconds(GetWaitLimitMs(hungMs)) + " at most); send it again";
    case kWorkerHeld:
      return "a call that hangs keeps the shadow-copy worker, and no stand-in thread is left for it; send it again "
             "once it has returned";
  }
  return "it goes";
}

void CShadowCopyAdmission::Refuse(const std::string& why, CResponseMsg& response) {
  // Assigns both fields, replacing any error code or message already set on the response.
  response.m_errorCode = ERR_SYSTEM_BUSY;
  response.m_msgJsonData = Json::Value("Shadow-copy call refused: " + why + ".");
}
