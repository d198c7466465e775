// Common part of the test plug-ins: the default operations, described as a test
// plug-in; a plug-in overrides what it tests.
#ifndef TESTS_PLUGINS_TEST_PLUGIN_BASE_H_
#define TESTS_PLUGINS_TEST_PLUGIN_BASE_H_

#include "pluginfx/plugin_base.h"

#define TP_EXPORT extern "C" __attribute__((visibility("default")))

class TestPluginBase : public CPluginBase {
 public:
  TestPluginBase() : CPluginBase("test plug-in") {}

 protected:
  ~TestPluginBase() = default;
};

#endif  // TESTS_PLUGINS_TEST_PLUGIN_BASE_H_
