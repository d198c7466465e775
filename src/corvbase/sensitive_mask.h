// Masks secrets in JSON text before it reaches a log.
#ifndef CORVBASE_SENSITIVE_MASK_H_
#define CORVBASE_SENSITIVE_MASK_H_

#include <string>

// Text put in place of a masked value.
constexpr const char kMaskedValue[] = "******";

// Parses jsonText and writes to masked a compact copy in which the value of every
// member whose name contains "password", "pwd", "key", "secret" or "token" (any
// case), at any depth of objects and arrays, is replaced by "******". 0 when the
// copy was made; -1 when jsonText is not JSON (nested deeper than 256 levels
// included), and masked is then emptied: the caller logs without the text.
int WipeSensitiveDataForQpmMessage(const std::string& jsonText, std::string& masked);

#endif  // CORVBASE_SENSITIVE_MASK_H_
