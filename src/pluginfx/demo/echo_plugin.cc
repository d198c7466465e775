// The demo service plug-in shipped with the run command: service "echo" answers
// every request with its path, its query parameters and its JSON body.
//   curl ... https://127.0.0.1:8443/agent/echo/anything?x=1 -d '{"hello":"world"}'
//   -> {"echo":{"hello":"world"},"query":{"x":"1"},"url":"/echo/anything"}
#include <mutex>
#include <string>
#include <vector>

#include <json/json.h>

#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "pluginfx/plugin.h"

namespace {

class EchoPlugin : public IPlugin {
 public:
  int Initialize(std::vector<unsigned int>& cmds) override { return 0; }
  int Uninitialize() override { return 0; }
  int SetOption(std::string key, std::string value) override {
    std::lock_guard<std::mutex> lock(m_lock);
    if (key == PLUGIN_OPTION_NAME) m_name = value;
    if (key == PLUGIN_OPTION_VERSION) m_version = value;
    return 0;
  }
  int GetOption(std::string key, std::string& value) override { return -1; }
  int Start() override { return 0; }
  int Stop() override { return 0; }
  std::string GetName() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_name;
  }
  std::string GetVersion() override {
    std::lock_guard<std::mutex> lock(m_lock);
    return m_version;
  }
  std::string GetDescription() override { return "echoes the request"; }
  int GetType() override { return SERVICE_PLUGIN_TYPE; }
  int InvokeCmd(unsigned int cmd, CRequestMsg* request, CResponseMsg* response) override { return -1; }
  int Invoke(CRequestMsg* request, CResponseMsg* response) override {
    Json::Value out(Json::objectValue);
    out["echo"] = request->m_msgBody.m_jsonValue;
    out["url"] = request->m_requestURL.m_procURL;
    Json::Value query(Json::objectValue);
    for (const auto& kv : request->m_requestURL.m_queryParams) query[kv.first] = kv.second;
    out["query"] = query;
    response->m_msgJsonData = out;
    return 0;
  }

 private:
  std::mutex m_lock;
  std::string m_name;
  std::string m_version;
};

EchoPlugin g_plugin;

}  // namespace

extern "C" __attribute__((visibility("default"))) IPlugin* QueryInterface() { return &g_plugin; }
