#include "sensitive_mask.h"

#include <json/reader.h>
#include <json/value.h>

#include <exception>
#include <memory>

#include "corvbase/json_utils.h"
#include "corvbase/mp_string.h"

namespace {

const int kMaxDepth = 256;
const char* const kSecretWords[] = {"password", "pwd", "key", "secret", "token"};

bool IsSecretName(const std::string& name) {
  std::string lower = CMpString::ToLower(name);
  for (const char* word : kSecretWords) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

void Mask(Json::Value& v) {
  if (v.isObject()) {
    for (Json::Value::iterator it = v.begin(); it != v.end(); ++it) {
      if (IsSecretName(it.name())) {
        *it = kMaskedValue;
      } else {
        Mask(*it);
      }
    }
  } else if (v.isArray()) {
    for (Json::ArrayIndex i = 0; i < v.size(); ++i) Mask(v[i]);
  }
}

}  // namespace

int WipeSensitiveDataForQpmMessage(const std::string& jsonText, std::string& masked) {
  masked.clear();
  try {
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = kMaxDepth;
    builder["failIfExtra"] = true;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!reader->parse(jsonText.data(), jsonText.data() + jsonText.size(), &root, &errors)) return -1;
    Mask(root);
    std::string out = CJsonUtils::ToCompactString(root);
    if (out.empty()) return -1;
    masked.swap(out);
    return 0;
  } catch (const std::exception&) {
    masked.clear();
    return -1;
  }
}
