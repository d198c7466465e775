// An FCGX_Request over an environment and a byte buffer instead of a connection,
// so that the request parser can be driven without a socket (unit tests, fuzzing).
// The body is handed out through the FastCGI library's own stream reader, in
// pieces of a chosen size; a read error can be set off once the body is used up.
// Only the input side exists: nothing may be written to or finished on it.
#ifndef MESSAGE_TCP_MEMORY_REQUEST_H_
#define MESSAGE_TCP_MEMORY_REQUEST_H_

#include <fcgiapp.h>

#include <cstddef>
#include <string>
#include <vector>

class CMemoryFcgxRequest {
 public:
  // env: "NAME=value" entries; noEnv leaves the environment null. chunk: bytes per
  // refill of the stream (0: the whole body at once). failAtEnd: the end of the body
  // is a read error instead of the end of the input.
  CMemoryFcgxRequest(const std::vector<std::string>& env, const std::string& body, size_t chunk = 0,
                     bool failAtEnd = false, bool noEnv = false);
  CMemoryFcgxRequest(const CMemoryFcgxRequest&) = delete;
  CMemoryFcgxRequest& operator=(const CMemoryFcgxRequest&) = delete;

  FCGX_Request* Get() { return &m_request; }

 private:
  static void Fill(FCGX_Stream* stream);

  std::vector<std::string> m_envText;
  std::vector<char*> m_envp;
  std::vector<unsigned char> m_body;
  size_t m_chunk;
  size_t m_pos;
  bool m_failAtEnd;
  FCGX_Stream m_in;
  FCGX_Request m_request;
};

#endif  // MESSAGE_TCP_MEMORY_REQUEST_H_
