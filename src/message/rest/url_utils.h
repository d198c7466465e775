// Decoding of URL query values.
#ifndef MESSAGE_REST_URL_UTILS_H_
#define MESSAGE_REST_URL_UTILS_H_

#include <cstdint>
#include <string>

class CUrlUtils {
 public:
  // The decoded text strictly between start and end (end points past start into the
  // same text), cut at its first zero byte; empty when nothing lies between them.
  static std::string GetBetweenValue(const char* start, const char* end);

  // Decodes the `length` bytes at in into out, which holds at least length + 1
  // bytes: "+" becomes a blank, "%" and two hexadecimal digits (either case) the
  // byte they give. A "%" without two such digits before the end ends the output
  // there. The output always ends with a zero byte. Result: the decoded length
  // plus 1, or ERR_INVALID_PARAM at a bad escape.
  static int URLDecode(char* out, const char* in, int length);

  // The number written by up to 16 digits of base 2..16 (letters in either case).
  // 0 for a bad digit, a bad base or a bad count.
  static uint64_t HexToNum(const char* digits, int count, int base);
};

#endif  // MESSAGE_REST_URL_UTILS_H_
