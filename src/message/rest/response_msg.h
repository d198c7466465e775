// The answer to one CRequestMsg: an error code, JSON data or a file attachment,
// an HTTP status, and the writer that sends it back over the request's FastCGI
// connection.
//
// A worker's plug-in fills it, the send thread writes it once (Send) and deletes
// it with its request. Internal responses (freeze supervision) are never written.
// Plug-ins fill the members directly: member order and types are a layout
// contract (see message.h). A response is used by one thread at a time.
#ifndef MESSAGE_REST_RESPONSE_MSG_H_
#define MESSAGE_REST_RESPONSE_MSG_H_

#include <fcgiapp.h>
#include <json/value.h>

#include <cstdint>
#include <string>

#include "message/rest/message.h"
#include "message/tcp/http_response.h"

// Kinds of reply (m_httpType).
constexpr int HTTP_TYPE_JSON = 0;
constexpr int HTTP_TYPE_ATTACHMENT = 1;

// Attachments must be smaller than this; they go out in blocks of kAttachmentBlock
// bytes with a pause of kAttachmentPauseMs between blocks.
constexpr int64_t kMaxAttachmentSize = 0xC800000;
constexpr int kAttachmentBlock = 32768;
constexpr unsigned kAttachmentPauseMs = 10;

class CResponseMsg : public CBasicRspMsg {
 public:
  // An internal response: JSON kind, status 200, error 0, internal 1, no FastCGI
  // request and no heads.
  CResponseMsg();
  // The response to a client request: JSON kind, status 200, error 0, not internal,
  // the head "Cache-Control: no-cache".
  explicit CResponseMsg(FCGX_Request* request);
  ~CResponseMsg() override;

  // Writes the reply by its kind and finishes the FastCGI request. 0, or -1 (or the
  // code of an attachment member that could not be read).
  int Send();
  // The JSON reply: PackageReponse's value as compact JSON with its heads. 0 or -1.
  int SendJson();
  // The file named by the members "attachmentName" and "attachmentPath" of the
  // data, or the failed reply when it cannot be sent. 0 or non-zero.
  int SendAttchment();
  // The error reply of an attachment request: status 406 and a body holding only
  // "errorCode". Does not finish the request.
  void SendFailedRsp();
  // out becomes the data (error 0) or the error body {"errorCode": decimal text,
  // "errorMessage": the data}; with an error a status of 200 becomes 406.
  void PackageReponse(Json::Value& out);

  int64_t GetErrorCode() const { return m_errorCode; }
  void SetErrorCode(int64_t code) { m_errorCode = code; }
  Json::Value& GetJsonData() { return m_msgJsonData; }
  const Json::Value& GetJsonData() const { return m_msgJsonData; }
  void SetJsonData(const Json::Value& data) { m_msgJsonData = data; }
  int GetHttpType() const { return m_httpType; }
  void SetHttpType(int type) { m_httpType = type; }
  int GetHttpStatus() const { return m_httpStatus; }
  void SetHttpStatus(int status) { m_httpStatus = status; }
  int GetInternal() const { return m_internal; }
  void SetInternal(int internal) { m_internal = internal; }
  CHttpResponse& GetHttpResponse() { return m_httpResponse; }

  Json::Value m_msgJsonData;     // the reply data (null at first)
  int m_httpType;                // HTTP_TYPE_JSON or HTTP_TYPE_ATTACHMENT
  int m_httpStatus;              // HTTP status, 200 at first
  CHttpResponse m_httpResponse;  // the writer
  int m_internal;                // 1 for an internal response of the freeze supervision, else 0
};

#endif  // MESSAGE_REST_RESPONSE_MSG_H_
