// One REST request inside the agent: its path below "/agent/", its query
// parameters, its JSON body and the FastCGI request it came with.
//
// The receive thread builds one per accepted request and parses its body; the
// freeze supervision builds them for its internal requests; workers and plug-ins
// read them. Plug-ins read the members directly: the classes, their member order
// and member types are a layout contract (see message.h). A request is used by
// one thread at a time; nothing in it is locked.
#ifndef MESSAGE_REST_REQUEST_MSG_H_
#define MESSAGE_REST_REQUEST_MSG_H_

#include <fcgiapp.h>
#include <json/value.h>

#include <map>
#include <string>

#include "message/rest/message.h"
#include "message/rest/message_block.h"
#include "message/tcp/http_request.h"

// Body limits: the read buffer starts at 2048 bytes and grows 2048 at a time; a
// body above 204800 bytes is refused. A JSON body nested deeper than 256 levels is
// refused too.
constexpr int kBodyBlockStep = 2048;
constexpr int kMaxBodyLength = 204800;
constexpr int kMaxJsonDepth = 256;

class CRequestURL {
 public:
  CRequestURL();

  // Sets m_procURL from m_lowerURL: "/" and everything after the first "/agent/";
  // empty (and logged) when there is none.
  void ParseURL();
  // Adds the name=value pairs of a query to m_queryParams: pairs are cut at "&",
  // the name is everything before a pair's last "=" (taken as it stands, empty
  // allowed), the value everything after it, URL-decoded; a pair without "=" is
  // skipped and a repeated name keeps its last value. convert 1 converts the values
  // from UTF-8 to the local code page.
  void SetQueryParam(std::string query, int convert);
  // The first segment of m_procURL ("/db2/databases" gives "db2"); empty when
  // m_procURL is.
  std::string GetServiceName() const;
  void SetProcURL(const std::string& procURL) { m_procURL = procURL; }
  const std::string& GetProcURL() const { return m_procURL; }
  void SetLowerURL(const std::string& lowerURL) { m_lowerURL = lowerURL; }
  const std::string& GetLowerURL() const { return m_lowerURL; }
  const std::string& GetRawQuery() const { return m_rawQuery; }
  const std::map<std::string, std::string>& GetQueryParams() const { return m_queryParams; }

  std::string m_procURL;   // lower-case path after "/agent/" with a leading "/"
  std::string m_lowerURL;  // the whole request path in lower case
  std::string m_rawQuery;  // empty in every request of the agent; copied by assignment
  std::map<std::string, std::string> m_queryParams;  // URL-decoded query parameters
};

class CRequestMsgBody {
 public:
  CRequestMsgBody();
  ~CRequestMsgBody();
  CRequestMsgBody(const CRequestMsgBody&) = delete;
  // Copies m_keepRaw, m_dataLen and the JSON value and takes over the source's
  // block (the source is left without one).
  CRequestMsgBody& operator=(const CRequestMsgBody& source);

  // Reads the whole body of the request, checks its length against CONTENT_LENGTH
  // and parses it. 0, or non-zero for any failure (the body is then refused).
  int ReadWait(CHttpRequest& httpRequest);
  // Reads the body into block, growing it as needed, and appends a zero byte unless
  // m_keepRaw is set. 0, or -1 on a read error, a body above kMaxBodyLength bytes or
  // no memory.
  int ReadData(CHttpRequest& httpRequest, CMessage_Block*& block);
  // Parses the text of block up to its first zero byte into m_jsonValue; the root
  // must be an object or an array. An empty body leaves m_jsonValue null. 0 or
  // ERR_INVALID_PARAM. Never throws.
  int ParseJson(CMessage_Block*& block);

  Json::Value& GetJsonValueRef() { return m_jsonValue; }
  const Json::Value& GetJsonValueRef() const { return m_jsonValue; }
  void SetJsonValue(const Json::Value& value) { m_jsonValue = value; }
  // The held block's bytes and their count; null and 0 without a block.
  const char* GetData(int& length) const;
  // The member's text: a string member as it stands, any other value as compact
  // JSON. 0, or -1 when there is no such member.
  int GetValueText(const std::string& key, std::string& text) const;

  Json::Value m_jsonValue;          // the parsed body; null when the body is empty
  int m_keepRaw;                    // 0: a terminating zero byte is added after reading
  int m_dataLen;                    // bytes read, terminator included
  mutable CMessage_Block* m_block;  // owned; assignment moves it from the source
};

class CRequestMsg : public CBasicReqMsg {
 public:
  // An empty request (internal requests): type 2, all texts empty, no parameters,
  // null body, no FastCGI request.
  CRequestMsg();
  // The request of an accepted FastCGI request (not owned): path, lower-case path,
  // service path and query parameters are set; the body is read by Parse.
  explicit CRequestMsg(FCGX_Request* request);
  ~CRequestMsg() override;
  CRequestMsg(const CRequestMsg&) = delete;
  // Copies everything; the FastCGI request pointer is shared, the source's body
  // block is taken over.
  CRequestMsg& operator=(const CRequestMsg& source);

  // Reads and parses the body. 0, or -1 for any body failure.
  int Parse();

  CRequestURL& GetRequestURL() { return m_requestURL; }
  const CRequestURL& GetRequestURL() const { return m_requestURL; }
  CRequestMsgBody& GetMsgBody() { return m_msgBody; }
  const CRequestMsgBody& GetMsgBody() const { return m_msgBody; }
  CHttpRequest& GetHttpRequest() { return m_httpRequest; }
  const CHttpRequest& GetHttpRequest() const { return m_httpRequest; }
  // Replaces the body's JSON value.
  void SetMsgBody(Json::Value value);

  CRequestURL m_requestURL;
  CRequestMsgBody m_msgBody;
  CHttpRequest m_httpRequest;
};

#endif  // MESSAGE_REST_REQUEST_MSG_H_
