// Fuzz target: a client's freeze or thaw request of any body through the intake
// and reply hooks, as the receive and send threads show it to the supervision,
// then monitor passes in which every freeze-state query and thaw gets a plug-in
// answer whose data is fuzzed as well (the answers a plug-in relays from the
// application).
// Input layout: one byte choosing the path, one byte choosing the reply's error
// code, then the request body up to the first zero byte, then the answer data.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/freeze_fuzz_util.h"
#include "agent/ftexceptionhandle.h"
#include "corvbase/json_utils.h"
#include "include/corv_db_schema.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "message/tcp/memory_request.h"

namespace {

// Each pause moves the time on by a time-out's worth, so passes reach every step.
class JumpingClock : public IFreezeClock {
 public:
  uint64_t GetTimeSec() override { return m_now; }
  void Sleep(uint32_t) override { m_now += 700; }
  void Reset() { m_now = 1700000000; }

 private:
  uint64_t m_now = 1700000000;
};

// Answers every pushed request at once with the fuzzed data: still frozen,
// thawed, failed or anything else the data says.
class AnsweringChannel : public IFreezeChannel {
 public:
  ~AnsweringChannel() override { Drop(); }
  void PushRequest(const MsgPair& pair) override {
    pair.pRspMsg->m_msgJsonData = m_data;
    pair.pRspMsg->m_errorCode = m_code;
    m_answers.push_back(pair);
  }
  int PopInternalResponse(MsgPair& pair) override {
    if (m_answers.empty()) return -1;
    pair = m_answers.front();
    m_answers.erase(m_answers.begin());
    return 0;
  }
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }
  void Set(const Json::Value& data, int64_t code) {
    m_data = data;
    m_code = code;
  }
  void Drop() {
    for (MsgPair& p : m_answers) FTExceptionHandle::FreeInternalPair(p);
    m_answers.clear();
  }

 private:
  std::vector<MsgPair> m_answers;
  Json::Value m_data;
  int64_t m_code = 0;
};

const char* const kPaths[] = {
    "/db2/databases/action/freeze",      "/hana/databases/action/freeze",     "/sqlserver/databases/action/freeze",
    "/device/filesystems/action/freeze", "/host/thirdparty/action/freeze",    "/app/action/freeze",
    "/db2/databases/action/unfreeze",    "/device/filesystems/action/unfreeze", "/app/action/unfreezeex",
    "/device/filesystems/freezestate",   "/echo/x",
};
const int64_t kCodes[] = {0, 0x4003291D, 0x40032921, 0x100000000LL};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  freezefuzz::OpenScratchRoot({CORV_SQL_CREATE_FREEZE_OBJ_TABLE, CORV_SQL_CREATE_ALARM_TABLE,
                               CORV_SQL_CREATE_ALARM_TYPE_TABLE, CORV_SQL_CREATE_TRAP_INFO_TABLE});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static JumpingClock clock;
  static AnsweringChannel channel;
  clock.Reset();
  const std::string path = kPaths[data[0] % (sizeof(kPaths) / sizeof(kPaths[0]))];
  const int64_t code = kCodes[data[1] % 4];
  const std::string rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  const size_t cut = rest.find('\0');
  const std::string body = rest.substr(0, cut);
  Json::Value answer;
  if (cut != std::string::npos && CJsonUtils::ParseJson(rest.substr(cut + 1), answer) != 0) answer = Json::Value();
  channel.Set(answer, code == 0x4003291D ? 0 : code);

  FTExceptionHandle h(&clock, &channel);
  CMemoryFcgxRequest fcgx({"REQUEST_METHOD=PUT", "REQUEST_URI=/agent" + path,
                           "CONTENT_LENGTH=" + std::to_string(body.size()), "HTTP_DBUSERNAME=u",
                           "HTTP_DBPASSWORD=p"},
                          body);
  CRequestMsg request(fcgx.Get());
  if (request.Parse() != 0) return 0;
  const Json::Value came = request.GetMsgBody().GetJsonValueRef();
  h.MonitorFreezeOper(&request);
  CResponseMsg response;
  response.m_internal = 0;
  response.m_errorCode = code;
  h.UpdateFreezeOper(&request, &response);
  // The hooks hand the request back as it came.
  if (!(came == request.GetMsgBody().GetJsonValueRef())) std::abort();

  for (int pass = 0; pass < 4; ++pass) h.HandleMonitorObjs();
  channel.Drop();
  {
    CMutexLock lock(h.GetListLock());
    while (MonitorObj* w = h.GetNextMonitorObj()) (void)h.RemoveFromDB(*w);
  }
  (void)CDB::GetInstance().ExecSql("delete from AlarmTable", DbParamStream());
  return 0;
}
