// Administrator name and digit sets. Compiled into corvagent, libcorvguard,
// corvcli and corvshift. The operator lock file takes its name from
// corv_password_names.h, not from here.
#ifndef CORV_INCLUDE_CORV_ADMIN_NAMES_H_
#define CORV_INCLUDE_CORV_ADMIN_NAMES_H_

#include <string>

// Administrator name, digit sets and two empty texts (length 0). corvcli's listen address change searches
// a listen line without a colon for ADMIN_DIGIT_SET; the others are read by nothing.
const std::string ADMIN_USER_NAME = "corvadmin";
const std::string ADMIN_DIGIT_SET_WITH_DOT = "0123456789.";
const std::string ADMIN_DIGIT_SET = "0123456789";
const std::string ADMIN_EMPTY_TEXT = "";
const std::string ADMIN_EMPTY_TEXT_2 = "";

#endif  // CORV_INCLUDE_CORV_ADMIN_NAMES_H_
