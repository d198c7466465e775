// A plug-in of another type than the REST service type: loaded, never called.
#include "test_plugin_base.h"

namespace {
class WrongTypePlugin : public TestPluginBase {
 public:
  int GetType() override { return SERVICE_PLUGIN_TYPE - 1; }
};
WrongTypePlugin g_plugin;
}  // namespace

TP_EXPORT IPlugin* QueryInterface() { return &g_plugin; }
