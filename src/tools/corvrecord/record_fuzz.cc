// The record's reader on any bytes, with the properties the install and the
// removal rely on: a record taken names one root and only paths below it, and
// reads back as the same record once written anew.
#include <cstddef>
#include <cstdint>
#include <string>

#include "tools/corvrecord/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace CorvRecord;
  const std::string text(reinterpret_cast<const char*>(data), size);
  Record record;
  std::string why;
  const RecordForm form = ReadRecord(text, record, why);
  if (form == RecordForm::kDamaged) {
    if (why.empty() || !record.root.empty() || !record.folders.empty() || !record.files.empty()) __builtin_trap();
    return 0;
  }
  if (!why.empty()) __builtin_trap();
  for (const auto* paths : {&record.folders, &record.files}) {
    for (const std::string& path : *paths) {
      if (!PathBelowRoot(path)) __builtin_trap();
    }
  }
  if (form == RecordForm::kWhole && record.root.empty()) __builtin_trap();
  // Written anew (as an install writes it, its root set), it is read back whole and the same, unless a path holds
  // a line end (which an install refuses before it writes).
  if (form == RecordForm::kEarlier) record.root = "/r";
  const std::string written = WriteRecord(record);
  if (written.find('\r') != std::string::npos) return 0;
  bool lineEnd = false;
  for (const auto* paths : {&record.prefixes, &record.folders, &record.files}) {
    for (const std::string& path : *paths) lineEnd = lineEnd || path.find('\n') != std::string::npos;
  }
  if (lineEnd || record.root.find('\n') != std::string::npos) return 0;
  Record again;
  if (ReadRecord(written, again, why) != RecordForm::kWhole || again.root != record.root ||
      again.prefixes != record.prefixes || again.folders != record.folders || again.files != record.files) {
    __builtin_trap();
  }
  // Any record cut short is told from the whole one.
  Record cut;
  if (ReadRecord(written.substr(0, written.size() - 1 - data[0] % 8), cut, why) != RecordForm::kDamaged) {
    __builtin_trap();
  }
  return 0;
}
