// The answer of the demo plug-in, shared with the test plug-in that echoes the
// same way: {"echo": body, "query": {...}, "url": path}.
#ifndef PLUGINFX_DEMO_ECHO_REPLY_H_
#define PLUGINFX_DEMO_ECHO_REPLY_H_

#include <json/json.h>

#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

inline void EchoReply(const CRequestMsg* request, CResponseMsg* response) {
  Json::Value out(Json::objectValue);
  out["echo"] = request->m_msgBody.m_jsonValue;
  out["url"] = request->m_requestURL.m_procURL;
  Json::Value query(Json::objectValue);
  for (const auto& kv : request->m_requestURL.m_queryParams) query[kv.first] = kv.second;
  out["query"] = query;
  response->m_msgJsonData = out;
}

#endif  // PLUGINFX_DEMO_ECHO_REPLY_H_
