// Common part of the test plug-ins: keeps the name and version the agent sets and
// answers every operation; a plug-in overrides what it tests.
#ifndef TESTS_PLUGINS_TEST_PLUGIN_BASE_H_
#define TESTS_PLUGINS_TEST_PLUGIN_BASE_H_

#include <mutex>
#include <string>
#include <vector>

#include "pluginfx/plugin.h"

#define TP_EXPORT extern "C" __attribute__((visibility("default")))

class TestPluginBase : public IPlugin {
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
  std::string GetDescription() override { return "test plug-in"; }
  int GetType() override { return SERVICE_PLUGIN_TYPE; }
  int InvokeCmd(unsigned int cmd, CRequestMsg* request, CResponseMsg* response) override { return -1; }
  int Invoke(CRequestMsg* request, CResponseMsg* response) override { return 0; }

 protected:
  ~TestPluginBase() = default;

 private:
  std::mutex m_lock;
  std::string m_name;
  std::string m_version;
};

#endif  // TESTS_PLUGINS_TEST_PLUGIN_BASE_H_
