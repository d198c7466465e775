// Ids that keep concurrent runs apart (script command lines, input and result files).
#ifndef CORVBASE_UNIQUE_ID_H_
#define CORVBASE_UNIQUE_ID_H_

#include <cstdint>
#include <mutex>
#include <string>

class CUniqueID {
 public:
  static CUniqueID& GetInstance();
  // Nothing to set up; kept for the programs' start-up sequence.
  void Init() {}
  // A new id on every call, unique across the processes of the host: digits,
  // lowercase hexadecimal letters and "_" only (so it can stand in a file name and
  // on a command line), e.g. "4711_1712345678_3_9f86d081".
  static std::string GetString();

  CUniqueID(const CUniqueID&) = delete;
  CUniqueID& operator=(const CUniqueID&) = delete;

 private:
  CUniqueID() = default;
  std::string Next();

  uint32_t m_counter = 0;
  std::mutex m_lock;
};

#endif  // CORVBASE_UNIQUE_ID_H_
