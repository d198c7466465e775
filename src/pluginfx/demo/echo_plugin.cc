// The demo service plug-in shipped with the run command: service "echo" answers
// every request with its path, its query parameters and its JSON body.
//   curl ... https://127.0.0.1:8443/agent/echo/anything?x=1 -d '{"hello":"world"}'
//   -> {"echo":{"hello":"world"},"query":{"x":"1"},"url":"/echo/anything"}
#include "pluginfx/demo/echo_reply.h"
#include "pluginfx/plugin_base.h"

namespace {

class EchoPlugin : public CPluginBase {
 public:
  EchoPlugin() : CPluginBase("echoes the request") {}
  int Invoke(CRequestMsg* request, CResponseMsg* response) override {
    EchoReply(request, response);
    return 0;
  }
};

EchoPlugin g_plugin;

}  // namespace

extern "C" __attribute__((visibility("default"))) IPlugin* QueryInterface() { return &g_plugin; }
