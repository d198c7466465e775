// What the clients' shadow-copy calls may hold of the shadow-copy worker (see the
// header).
#include "agent/shadow_copy_admission.h"

#include "corvbase/ip.h"
#include "message/rest/error_code.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

std::string Seconds(uint64_t ms) { return std::to_string(ms / 1000) + " s"; }

}  // namespace

std::string CShadowCopyAdmission::ClientOf(const CRequestMsg& request) {
  const std::string address = request.GetHttpRequest().GetRemoteAddr();
  std::string canonical;
  return CIP::CanonicalIP(address, canonical) == 0 ? canonical : address;
}

CShadowCopyAdmission::Verdict CShadowCopyAdmission::OnArrival(const ShadowCopyLoad& load) {
  if (load.hungOfClient >= kHungPerClient) return kClientHung;
  if (load.hung >= kHung) return kAllHung;
  if (load.waitingOfClient >= kWaitingPerClient) return kClientWaiting;
  if (load.waiting >= kWaiting) return kAllWaiting;
  return kGoes;
}

CShadowCopyAdmission::Verdict CShadowCopyAdmission::WhileWaiting(const ShadowCopyLoad& load, uint64_t waitedMs,
                                                                 uint64_t hungMs, bool workerHeld) {
  if (load.hungOfClient >= kHungPerClient) return kClientHung;
  if (load.hung >= kHung) return kAllHung;
  if (workerHeld) return kWorkerHeld;
  if (waitedMs >= GetWaitLimitMs(hungMs)) return kWaitedTooLong;
  return kGoes;
}

std::string CShadowCopyAdmission::Describe(Verdict verdict, const ShadowCopyLoad& load, uint64_t waitedMs,
                                           uint64_t hungMs) {
  switch (verdict) {
    case kGoes:
      break;
    case kClientWaiting:
      return "this client has " + std::to_string(load.waitingOfClient) + " shadow-copy calls waiting (" +
             std::to_string(kWaitingPerClient) + " at most); send it again once one of them has been answered";
    case kAllWaiting:
      return std::to_string(load.waiting) + " shadow-copy calls of clients wait (" + std::to_string(kWaiting) +
             " at most); send it again once one of them has been answered";
    case kClientHung:
      return std::to_string(load.hungOfClient) + " shadow-copy calls of this client hang in their plug-in (" +
             std::to_string(kHungPerClient) + " at most); send it again once one of them has returned";
    case kAllHung:
      return std::to_string(load.hung) + " shadow-copy calls of clients hang in their plug-in (" +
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
  response.m_errorCode = ERR_SYSTEM_BUSY;
  response.m_msgJsonData = Json::Value("Shadow-copy call refused: " + why + ".");
}
