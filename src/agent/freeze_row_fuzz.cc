// Fuzz target: a stored freeze row's body (the JsonData text of FreezeObjTable,
// written by whoever can write the database) turned back into a watch and used
// the way the supervision uses it: the template, the identity of requests of every
// kind carrying it, the alarm's database text, and the freeze-state query and thaw
// built from it.
// Input layout: one byte choosing the app type (modulo 10), then the JsonData text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agent/freeze_fuzz_util.h"
#include "agent/ftexceptionhandle.h"
#include "include/corv_db_schema.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

namespace {

class FixedClock : public IFreezeClock {
 public:
  uint64_t GetTimeSec() override { return 1700000000; }
  void Sleep(uint32_t) override {}
};

// Takes every pushed pair back at once, the way the monitor releases answers.
class ReleasingChannel : public IFreezeChannel {
 public:
  void PushRequest(const MsgPair& pair) override {
    MsgPair taken = pair;
    FTExceptionHandle::FreeInternalPair(taken);
  }
  int PopInternalResponse(MsgPair&) override { return -1; }
  StandInResult StandInFor(const CRequestMsg*) override { return kStandInNotFound; }
};

const char* const kPaths[] = {
    "/db2/databases/freezestate",      "/sqlserver/databases/action/unfreeze", "/device/filesystems/freezestate",
    "/host/thirdparty/freezestate",    "/app/action/unfreezeex",               "/hana/databases/action/freeze",
    "/host/thirdparty/action/freeze",  "/device/filesystems/action/freeze",
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // A scratch root: a removed watch deletes its row from a real (empty) table there.
  freezefuzz::OpenScratchRoot({CORV_SQL_CREATE_FREEZE_OBJ_TABLE});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  static FixedClock clock;
  static ReleasingChannel channel;
  FTExceptionHandle h(&clock, &channel);
  const std::string json(reinterpret_cast<const char*>(data) + 1, size - 1);

  MonitorObj obj;
  if (h.CreateReqMsg(obj, std::string(), std::string(), json) != 0) return 0;

  // Requests of every kind carrying the stored body: their identity, and a watch
  // made of each as the intake would make it.
  for (const char* path : kPaths) {
    CRequestMsg request;
    request = *obj.reqMsg;  // shares the template's record, which it never frees
    request.m_requestURL.SetProcURL(path);
    std::string inst;
    std::string db;
    (void)h.GetRequestInstanceName(request, inst);
    (void)h.GetRequestDbName(request, db);
    MonitorObj made;
    (void)h.CreateMonitorObj(request, made);
  }

  obj.appType = data[0] % 10;
  CRequestMsg carrier;
  carrier = *obj.reqMsg;
  carrier.m_requestURL.SetProcURL(h.GetQueryStatusURL(obj.appType));
  (void)h.GetRequestInstanceName(carrier, obj.instanceName);
  (void)h.GetRequestDbName(carrier, obj.dbName);
  (void)h.GetDBNameFromObj(obj);

  CMutexLock lock(h.GetListLock());
  const int appType = obj.appType;
  const std::string inst = obj.instanceName;
  const std::string dbName = obj.dbName;
  if (h.AddMonitorObj(obj) != 0) return 0;
  MonitorObj* listed = h.FindMonitorObj(appType, inst, dbName);
  if (listed == nullptr) std::abort();
  if (h.PushQueryStatusReq(*listed) == ERR_FILE_NOT_EXIST) return 0;  // the watch is gone
  listed = h.FindMonitorObj(appType, inst, dbName);
  if (listed != nullptr) (void)h.PushUnFreezeReq(*listed);
  return 0;
}
