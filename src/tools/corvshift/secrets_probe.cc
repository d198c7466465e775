// A program on the agent's own freeze supervision and alarm code for the
// migration tests across processes: it stores secrets in an installation root
// the way the agent and the operator's tools do, and reads them back the way
// the agent does at start-up and for every alarm.
//
//   secrets_probe ROOT store   standard input: {"watches":[{"path","body","user",
//                              "password","beginTime"}...],"auth","priv","nginxKey"}
//                              writes each watch's row (SaveToDB), the SNMP user
//                              (UpdateSnmpV3Param) and the nginx key password
//   secrets_probe ROOT load    prints {"watches":[{"instance","db","beginTime",
//                              "params":[...]}...],"auth","priv"}: the watches
//                              LoadFromDB lists, with their templates' FastCGI
//                              parameters, and the SNMP passwords GetSnmpV3Param reads
//
// The secrets are test values: they travel on standard input and output only.
// Exit codes: 0 done, 1 the operation failed, 2 usage or set-up.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "agent/ftexceptionhandle.h"
#include "alarm/alarmdb.h"
#include "corvbase/config_parser.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/path.h"
#include "corvguard/crypto_facade.h"
#include "message/rest/request_msg.h"
#include "message/tcp/memory_request.h"

namespace {

// One watch stored from a freeze request as the intake hands it over.
int StoreWatch(FTExceptionHandle& h, const Json::Value& w) {
  const std::string body = w["body"].asString();
  CMemoryFcgxRequest fcgx({"REQUEST_METHOD=PUT", "REQUEST_URI=/agent" + w["path"].asString(),
                           "CONTENT_LENGTH=" + std::to_string(body.size()), "HTTP_DBUSERNAME=" + w["user"].asString(),
                           "HTTP_DBPASSWORD=" + w["password"].asString()},
                          body);
  CRequestMsg request(fcgx.Get());
  MonitorObj obj;
  if (request.Parse() != 0 || h.CreateMonitorObj(request, obj) != 0) return 1;
  obj.beginTime = w["beginTime"].asUInt64();
  return h.SaveToDB(obj) == 0 ? 0 : 1;
}

int Store() {
  const std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  Json::Value in;
  if (CJsonUtils::ParseJson(text, in) != 0) return 2;
  FTExceptionHandle h;
  for (const Json::Value& w : in["watches"]) {
    if (StoreWatch(h, w) != 0) return 1;
  }
  SnmpV3Param snmp;
  snmp.securityName = "corvuser";
  snmp.securityModel = 3;
  snmp.securityLevel = 3;
  snmp.authProtocol = 3;
  snmp.privProtocol = 4;
  snmp.authPassword = in["auth"].asString();
  snmp.privPassword = in["priv"].asString();
  if (CAlarmConfig::UpdateSnmpV3Param(snmp) != 0) return 1;
  std::string cipher;
  EncryptStr(in["nginxKey"].asString(), cipher);
  if (cipher.empty()) return 1;
  return CConfigXmlParser::GetInstance().SetValue("Monitor", "nginx", "ssl_key_password", cipher) == 0 ? 0 : 1;
}

int Load() {
  Json::Value out;
  out["watches"] = Json::Value(Json::arrayValue);
  FTExceptionHandle h;
  {
    CMutexLock lock(h.GetListLock());
    if (h.LoadFromDB() != 0) return 1;
    while (MonitorObj* w = h.GetNextMonitorObj()) {
      Json::Value v;
      v["instance"] = w->instanceName;
      v["db"] = w->dbName;
      v["beginTime"] = Json::UInt64(w->beginTime);
      v["params"] = Json::Value(Json::arrayValue);
      char** env = w->reqMsg->GetHttpRequest().GetEnv();
      for (char** p = env; p != nullptr && *p != nullptr; ++p) v["params"].append(*p);
      out["watches"].append(v);
    }
  }
  SnmpV3Param snmp;
  CAlarmConfig::GetSnmpV3Param(snmp);
  out["auth"] = snmp.authPassword;
  out["priv"] = snmp.privPassword;
  std::printf("%s\n", CJsonUtils::ToCompactString(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string op = argv[2];
  CPath::GetInstance().SetRootPath(argv[1]);
  CLogger::GetInstance().Init("secrets_probe.log", CPath::GetInstance().GetLogPath());
  if (CConfigXmlParser::GetInstance().Init(CPath::GetInstance().GetConfFilePath("agent_cfg.xml")) != 0) return 2;
  if (InitCrypt(1) != 0) return 2;
  const int code = op == "store" ? Store() : op == "load" ? Load() : 2;
  FinalizeCrypt();
  return code;
}
