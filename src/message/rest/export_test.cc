// A plug-in built against the message headers loads into a program that links the
// messages and exports its symbols, and works on the program's messages.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"
#include "message/tcp/memory_request.h"

namespace {

TEST(MessageExportTest, PluginResolvesMessagesAndFastCgiFromProgram) {
  void* lib = ::dlopen(CORVMESSAGE_EXPORT_PROBE, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(nullptr, lib) << ::dlerror();
  using Probe = int (*)(CRequestMsg*, CResponseMsg*);
  Probe probe = reinterpret_cast<Probe>(::dlsym(lib, "ProbeHandle"));
  ASSERT_NE(nullptr, probe);

  CMemoryFcgxRequest mem({"REQUEST_URI=/agent/db2/databases", "REQUEST_METHOD=PUT", "HTTP_X_AUTH_USER=admin",
                          "CONTENT_LENGTH=7"},
                         "{\"a\":1}");
  CRequestMsg request(mem.Get());
  ASSERT_EQ(0, request.Parse());
  CResponseMsg response;
  EXPECT_EQ(0, probe(&request, &response));
  EXPECT_EQ("db2", response.m_msgJsonData["service"].asString());
  EXPECT_EQ("admin", response.m_msgJsonData["user"].asString());
  EXPECT_EQ("PUT", response.m_msgJsonData["method"].asString());
  EXPECT_EQ(1, response.m_msgJsonData["body"]["a"].asInt());
  EXPECT_EQ(201, response.m_httpStatus);
  ::dlclose(lib);
}

}  // namespace
