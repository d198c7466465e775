// Fuzz target: request parsing (path, query string, body) from one input.
// Input layout: REQUEST_URI up to the first line feed, CONTENT_LENGTH up to the
// second (no line: the parameter is left out), one byte giving the size of the
// pieces the body arrives in, then the body.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "corvbase/logger.h"
#include "message/rest/request_msg.h"
#include "message/tcp/memory_request.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  CLogger::GetInstance().SetLevel(LOG_CRIT + 1);  // no log lines: the target runs without a log file
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> env = {"REQUEST_METHOD=PUT"};
  std::string::size_type nl = input.find('\n');
  env.push_back("REQUEST_URI=" + input.substr(0, nl));
  std::string rest = nl == std::string::npos ? std::string() : input.substr(nl + 1);
  nl = rest.find('\n');
  if (nl != std::string::npos) {
    env.push_back("CONTENT_LENGTH=" + rest.substr(0, nl));
    rest = rest.substr(nl + 1);
  }
  size_t chunk = 0;
  if (!rest.empty()) {
    chunk = static_cast<unsigned char>(rest[0]);
    rest = rest.substr(1);
  }
  // Environment entries end at a zero byte, as they do when they come off the wire.
  for (std::string& e : env) e = e.substr(0, e.find('\0'));

  CMemoryFcgxRequest mem(env, rest, chunk);
  CRequestMsg request(mem.Get());
  (void)request.Parse();
  (void)request.m_requestURL.GetServiceName();
  std::string text;
  (void)request.GetMsgBody().GetValueText("name", text);
  CRequestMsg copy;
  copy = request;
  return 0;
}
