// A stand-in plug-in: built against the message headers only, linked with nothing,
// so every message member and FastCGI function it calls must come from the
// program that loads it.
#include <fcgiapp.h>

#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

extern "C" __attribute__((visibility("default"))) int ProbeHandle(CRequestMsg* request, CResponseMsg* response) {
  const char* method = FCGX_GetParam("REQUEST_METHOD", request->GetHttpRequest().GetEnv());
  Json::Value data(Json::objectValue);
  data["service"] = request->GetRequestURL().GetServiceName();
  data["user"] = request->GetHttpRequest().GetHead("HTTP_X_AUTH_USER");
  data["method"] = method == nullptr ? "" : method;
  data["body"] = request->GetMsgBody().GetJsonValueRef();
  response->m_msgJsonData = data;
  response->m_httpStatus = 201;

  CRequestMsg copy;
  copy = *request;
  return copy.GetType() == MSG_TYPE_REST && copy.m_requestURL.m_procURL == request->m_requestURL.m_procURL ? 0 : -1;
}
