// Counts the calls of its entry point (which takes a while, so that loads can
// race), and registers the command ids 7 and 8.
#include <atomic>
#include <chrono>
#include <thread>

#include "test_plugin_base.h"

namespace {
std::atomic<int> g_queries{0};
class CountingPlugin : public TestPluginBase {
 public:
  int Initialize(std::vector<unsigned int>& cmds) override {
    cmds.push_back(7);
    cmds.push_back(8);
    return 0;
  }
};
CountingPlugin g_plugin;
}  // namespace

TP_EXPORT IPlugin* QueryInterface() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  g_queries.fetch_add(1);
  return &g_plugin;
}

TP_EXPORT int TpQueryCount() { return g_queries.load(); }
