// A plug-in whose Initialize fails with 7 while the file named by
// CORV_TP_INITFAIL_FILE exists, and succeeds once it is gone.
#include <cstdlib>

#include <sys/stat.h>

#include "test_plugin_base.h"

namespace {
class InitFailPlugin : public TestPluginBase {
 public:
  int Initialize(std::vector<unsigned int>& cmds) override {
    const char* marker = std::getenv("CORV_TP_INITFAIL_FILE");
    struct stat st;
    if (marker != nullptr && ::stat(marker, &st) == 0) return 7;
    return 0;
  }
};
InitFailPlugin g_plugin;
}  // namespace

TP_EXPORT IPlugin* QueryInterface() { return &g_plugin; }
