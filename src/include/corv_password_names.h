// Password names. Compiled into libcorvguard and corvcli.
#ifndef CORV_INCLUDE_CORV_PASSWORD_NAMES_H_
#define CORV_INCLUDE_CORV_PASSWORD_NAMES_H_

#include <string>

// The operator lock file in the tmp folder (read by the operator lock-out and corvcli's lock-out gate),
// the nginx.conf directive that carries the key-password cipher (read by the nginx password members),
// and a character set of 63 characters that nothing reads.
const std::string ADMIN_LOCK_FILE_NAME = "corvadmin";
const std::string NGINX_KEY_PWD_DIRECTIVE = "ssl_certificate_key_password";
const std::string PWD_CHAR_SET = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_";

#endif  // CORV_INCLUDE_CORV_PASSWORD_NAMES_H_
