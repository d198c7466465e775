// Same-process memory protection.
//
// Protects a buffer in place so that its bytes are unreadable in a memory or core
// dump: the bytes are XORed with a per-process random pad held in one page that
// is locked in memory (never swapped), excluded from core dumps and wiped in a
// forked child. Unprotecting is the same operation. A forked child gets a pad of
// its own, so it cannot recover what its parent protected.
//
// Lengths are multiples of kMemProtectBlockSize and at most kMemProtectMaxLength.
#ifndef PLATFORM_MEM_PROTECT_H_
#define PLATFORM_MEM_PROTECT_H_

#include <cstddef>

namespace corv {

constexpr size_t kMemProtectBlockSize = 16;
constexpr size_t kMemProtectMaxLength = 4096;

// 0 on success; an errno value on failure: EINVAL for a null buffer or a length
// that is 0, not a multiple of the block size or above the maximum; the error of
// the pad's set-up (mmap, mlock, getrandom) otherwise. The buffer is untouched on
// failure.
int ProtectMemory(void* data, size_t length);
int UnprotectMemory(void* data, size_t length);

// The operations behind the two calls above, replaceable so that tests can make
// protection fail. SetMemProtectOps(nullptr) restores the real ones.
struct MemProtectOps {
  int (*protect)(void* data, size_t length);
  int (*unprotect)(void* data, size_t length);
};
void SetMemProtectOps(const MemProtectOps* ops);

}  // namespace corv

#endif  // PLATFORM_MEM_PROTECT_H_
