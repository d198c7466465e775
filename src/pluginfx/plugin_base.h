// Default operations of a service plug-in, for plug-ins built against the
// headers only: keeps the name and version the agent sets, refuses the options
// and commands it never asks for, and answers every other operation with 0. A
// plug-in derives from it and overrides what it does.
//
// It adds no virtual operation, so the table of virtual operations stays the one
// IPlugin lays down.
#ifndef PLUGINFX_PLUGIN_BASE_H_
#define PLUGINFX_PLUGIN_BASE_H_

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pluginfx/plugin.h"

class CPluginBase : public IPlugin {
 public:
  explicit CPluginBase(std::string description) : m_description(std::move(description)) {}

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
  std::string GetDescription() override { return m_description; }
  int GetType() override { return SERVICE_PLUGIN_TYPE; }
  int InvokeCmd(unsigned int cmd, CRequestMsg* request, CResponseMsg* response) override { return -1; }
  int Invoke(CRequestMsg* request, CResponseMsg* response) override { return 0; }

 protected:
  ~CPluginBase() = default;

 private:
  const std::string m_description;
  std::mutex m_lock;
  std::string m_name;
  std::string m_version;
};

#endif  // PLUGINFX_PLUGIN_BASE_H_
