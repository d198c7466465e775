// The FastCGI side of a request: its parameters (request heads and CGI variables)
// and its input stream. Part of CRequestMsg's layout contract with the plug-ins.
#ifndef MESSAGE_TCP_HTTP_REQUEST_H_
#define MESSAGE_TCP_HTTP_REQUEST_H_

#include <fcgiapp.h>

#include <string>

class CHttpRequest {
 public:
  // No FastCGI request: empty path, query and method (internal requests).
  CHttpRequest();
  // Wraps an accepted FastCGI request (not owned): REQUEST_URI is split at its first
  // "?" into path and query (path "Unknown" without REQUEST_URI), the method is
  // REQUEST_METHOD or "Unknown".
  explicit CHttpRequest(FCGX_Request* request);

  // The null-terminated "NAME=value" array of the request; null when there is none.
  char** GetEnv() const;
  // The FastCGI parameter, "Unknown" when absent.
  std::string GetHead(const std::string& name) const;
  // The FastCGI parameter, "" when absent.
  std::string GetParam(const std::string& name) const;
  std::string GetRemoteAddr() const;    // REMOTE_ADDR or "Unknown"
  std::string GetClientCertDN() const;  // CLIENT_CERT_DN or "Unknown"
  std::string GetContentType() const;   // CONTENT_TYPE or "Unknown"
  // CONTENT_LENGTH read like atoi (blanks, a sign, leading decimal digits), held to
  // the int range; 0 when absent or not a number.
  int GetContentLength() const;

  // Reads up to count bytes of the request body. The bytes read (fewer than count
  // at the end of the body), or -1 on a stream error or without a stream.
  int GetStr(char* buffer, int count);
  // One byte of the body, or -1 at its end or on an error.
  int GetChar();
  // Up to count - 1 bytes up to and including a line feed, zero-terminated. The
  // bytes read, 0 at the end of the body, -1 on an error.
  int GetLine(char* buffer, int count);

  FCGX_Request* GetFcgxRequest() const { return m_fcgxRequest; }
  const std::string& GetPath() const { return m_path; }
  const std::string& GetQuery() const { return m_query; }
  const std::string& GetMethod() const { return m_method; }
  void SetMethod(const std::string& method) { m_method = method; }

  std::string m_path;            // REQUEST_URI before the first "?"
  std::string m_query;           // REQUEST_URI after the first "?"
  std::string m_method;          // REQUEST_METHOD
  FCGX_Request* m_fcgxRequest;   // not owned
};

#endif  // MESSAGE_TCP_HTTP_REQUEST_H_
