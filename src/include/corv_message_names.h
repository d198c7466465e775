// Names the request and response messages of corvagent use: the URL prefix of
// every REST request and two reply head names. Compiled into corvagent.
#ifndef CORV_INCLUDE_CORV_MESSAGE_NAMES_H_
#define CORV_INCLUDE_CORV_MESSAGE_NAMES_H_

#include <string>

// URL prefix of every REST request, read by the request URL parser: the request path is the text after
// its first occurrence in the lower-cased URI path, with "/" put in front.
const std::string REST_URL_PREFIX = "/agent/";

// Reply head names. Read by nothing: the attachment reply writes a head of the first name, and the JSON
// reply uses REST_HEAD_CONTENT_TYPE of corv_rest.h.
const std::string MSG_HEAD_CONTENT_DISPOSITION = "Content-Disposition";
const std::string MSG_HEAD_CONTENT_TYPE = "Content-Type";

#endif  // CORV_INCLUDE_CORV_MESSAGE_NAMES_H_
