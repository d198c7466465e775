// The REST test plug-in. One library, installed under several names (one per
// service of the manifest); what it does follows the request's path:
//   /echo/...        {"echo": body, "query": {...}, "url": path}
//   /fail/...        error code from the query "code" (default 0x4003291D), returns -1
//   /nonzero/...     returns 5 and leaves the error code 0
//   /codeok/...      sets the error code 0x40032921 and returns 0
//   /http500/...     HTTP status 500 with an error code and a reason
//   /sleep/...       sleeps the query's "ms" milliseconds (default 1000), or less: with
//                    "until=N" it ends once N sleeping requests ran at once; reports
//                    the most requests it ever ran at once ("maxActive")
//   /attach/...      sends the file named by the body's "path" as an attachment
//   /throw/...       throws
//   /internal/...    echoes and turns the response's internal mark over (a client's
//                    answer marked internal, an internal answer marked as a client's)
//   shadow-copy paths (/app/action/freeze, ...): takes 300 ms and reports the most
//                    requests it ever ran at once; other paths of these services echo.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>

#include <json/json.h>

#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "pluginfx/demo/echo_reply.h"
#include "test_plugin_base.h"

namespace {

std::atomic<int> g_active{0};
std::atomic<int> g_maxActive{0};

// One request counted in g_active for its life; g_maxActive keeps the most seen.
class ActiveScope {
 public:
  ActiveScope() {
    const int now = g_active.fetch_add(1) + 1;
    int seen = g_maxActive.load();
    while (now > seen && !g_maxActive.compare_exchange_weak(seen, now)) {
    }
  }
  ~ActiveScope() { g_active.fetch_sub(1); }
  ActiveScope(const ActiveScope&) = delete;
  ActiveScope& operator=(const ActiveScope&) = delete;
};

std::string Query(CRequestMsg* req, const std::string& key, const std::string& def) {
  auto it = req->m_requestURL.m_queryParams.find(key);
  return it == req->m_requestURL.m_queryParams.end() ? def : it->second;
}

std::string FirstSegment(const std::string& url) {
  if (url.size() < 2) return "";
  size_t end = url.find('/', 1);
  return url.substr(1, end == std::string::npos ? std::string::npos : end - 1);
}

bool IsShadowCopyPath(const std::string& url) {
  static const char* const kPaths[] = {
      "/sqlserver/databases/action/freeze", "/sqlserver/databases/action/unfreeze",
      "/exchange/databases/action/freeze",  "/exchange/databases/action/unfreeze",
      "/device/filesystems/action/freeze",  "/device/filesystems/action/unfreeze",
      "/app/action/freeze",                 "/app/action/unfreeze",
      "/app/action/unfreezeex",             "/app/action/endbackup",
  };
  for (const char* p : kPaths) {
    if (url == p) return true;
  }
  return false;
}

class RestPlugin : public TestPluginBase {
 public:
  int Invoke(CRequestMsg* req, CResponseMsg* rsp) override {
    const std::string url = req->m_requestURL.m_procURL;
    const std::string service = FirstSegment(url);
    if (IsShadowCopyPath(url)) {
      {
        ActiveScope active;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
      }
      Json::Value out(Json::objectValue);
      out["url"] = url;
      out["maxActive"] = g_maxActive.load();
      rsp->m_msgJsonData = out;
      return 0;
    }
    if (service == "fail") {
      rsp->m_errorCode = std::strtoll(Query(req, "code", "1073948957").c_str(), nullptr, 10);
      return -1;
    }
    if (service == "nonzero") return 5;
    if (service == "codeok") {
      rsp->m_errorCode = 0x40032921;
      return 0;
    }
    if (service == "http500") {
      rsp->m_errorCode = 0x40032921;
      rsp->m_httpStatus = 500;
      Json::Value out(Json::objectValue);
      out["reason"] = "plug-in failure";
      rsp->m_msgJsonData = out;
      return 0;
    }
    if (service == "sleep") {
      const int ms = std::atoi(Query(req, "ms", "1000").c_str());
      const int until = std::atoi(Query(req, "until", "0").c_str());
      {
        ActiveScope active;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        if (until <= 0) {
          std::this_thread::sleep_until(end);
        } else {
          while (g_maxActive.load() < until && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        }
      }
      Json::Value out(Json::objectValue);
      out["slept"] = ms;
      out["maxActive"] = g_maxActive.load();
      rsp->m_msgJsonData = out;
      return 0;
    }
    if (service == "attach") {
      const Json::Value& body = req->m_msgBody.m_jsonValue;
      std::string path = body.isObject() ? body.get("path", "").asString() : "";
      Json::Value out(Json::objectValue);
      out["attachmentName"] = "payload.bin";
      out["attachmentPath"] = path;
      rsp->m_msgJsonData = out;
      rsp->m_httpType = 1;
      return 0;
    }
    if (service == "throw") throw std::runtime_error("test plug-in failure");
    if (service == "internal") rsp->m_internal = rsp->m_internal != 0 ? 0 : 1;
    EchoReply(req, rsp);
    return 0;
  }
};

RestPlugin g_plugin;

}  // namespace

TP_EXPORT IPlugin* QueryInterface() { return &g_plugin; }
