// Writer of one FastCGI reply: collects the reply heads and sends them once, in
// front of the first body bytes. Part of CResponseMsg's layout contract.
#ifndef MESSAGE_TCP_HTTP_RESPONSE_H_
#define MESSAGE_TCP_HTTP_RESPONSE_H_

#include <fcgiapp.h>

#include <map>
#include <string>

class CHttpResponse {
 public:
  // No FastCGI request and no heads (internal responses).
  CHttpResponse();
  // A reply on the FastCGI request (not owned), with the head "Cache-Control: no-cache".
  explicit CHttpResponse(FCGX_Request* request);

  // Sets or replaces a head. Carriage returns, line feeds and zero bytes are left
  // out of name and value, so no data can start a head or a body of its own.
  void SetHead(const std::string& name, const std::string& value);
  // The head's value, "" when absent.
  std::string GetHead(const std::string& name) const;
  void RemoveHead(const std::string& name);
  // Sets the head "CONTENT_TYPE", which is logged but never written.
  void SetContentType(const std::string& value);

  // Writes the heads collected so far in ascending byte order of their names, then
  // the empty line, and forgets them; does nothing when there are none.
  void SendHeads();
  // Heads first, then the text. The bytes written, or a negative value on an error.
  int PutS(const std::string& text);
  // Heads first, then length bytes of data (at most data's size).
  int PutStr(const std::string& data, int length);
  int PutStr(const char* data, int length);
  // Heads first, then one byte. The byte, or a negative value on an error.
  int PutChar(char c);
  // Ends the FastCGI request: the reply is complete and the connection released.
  void Finish();

  FCGX_Request* GetFcgxRequest() const { return m_fcgxRequest; }

  FCGX_Request* m_fcgxRequest;                 // not owned
  std::map<std::string, std::string> m_heads;  // head name to value, sent once

 private:
  // SendHeads with a result: 0, or -1 when they could not be written.
  int WriteHeads();
  FCGX_Stream* OutStream() const;
};

#endif  // MESSAGE_TCP_HTTP_RESPONSE_H_
