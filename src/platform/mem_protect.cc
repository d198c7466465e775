#include "platform/mem_protect.h"

#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

namespace corv {

namespace {

// The pad: one locked, non-dumpable page owned by the process that made it.
struct Pad {
  uint8_t* page = nullptr;
  pid_t owner = 0;
};

std::mutex g_padMutex;
Pad g_pad;

int FillRandom(uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += got;
    n -= static_cast<size_t>(got);
  }
  return 0;
}

// Makes a new pad for this process. The page of a parent (already wiped in the
// child by MADV_WIPEONFORK) is left mapped: it is not ours to unmap safely while
// another thread of the parent's image might read it.
int MakePad(Pad* pad) {
  void* page = mmap(nullptr, kMemProtectMaxLength, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return errno;
  int err = 0;
  if (madvise(page, kMemProtectMaxLength, MADV_DONTDUMP) != 0) err = errno;
  // The system call itself: sanitizer runtimes replace the library's mlock with
  // a no-op.
  if (err == 0 && syscall(SYS_mlock, page, kMemProtectMaxLength) != 0) err = errno;
  // Best effort: older kernels lack it, and the owner check below covers forks.
  if (err == 0) (void)madvise(page, kMemProtectMaxLength, MADV_WIPEONFORK);
  if (err == 0) err = FillRandom(static_cast<uint8_t*>(page), kMemProtectMaxLength);
  if (err != 0) {
    explicit_bzero(page, kMemProtectMaxLength);
    munmap(page, kMemProtectMaxLength);
    return err;
  }
  pad->page = static_cast<uint8_t*>(page);
  pad->owner = getpid();
  return 0;
}

int XorWithPad(void* data, size_t length) {
  if (data == nullptr || length == 0 || length % kMemProtectBlockSize != 0 || length > kMemProtectMaxLength) {
    return EINVAL;
  }
  std::lock_guard<std::mutex> guard(g_padMutex);
  if (g_pad.page == nullptr || g_pad.owner != getpid()) {
    int err = MakePad(&g_pad);
    if (err != 0) return err;
  }
  uint8_t* p = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) p[i] ^= g_pad.page[i];
  return 0;
}

const MemProtectOps kRealOps = {XorWithPad, XorWithPad};
std::atomic<const MemProtectOps*> g_ops{&kRealOps};

}  // namespace

int ProtectMemory(void* data, size_t length) { return g_ops.load(std::memory_order_acquire)->protect(data, length); }

int UnprotectMemory(void* data, size_t length) {
  return g_ops.load(std::memory_order_acquire)->unprotect(data, length);
}

void SetMemProtectOps(const MemProtectOps* ops) {
  g_ops.store(ops != nullptr ? ops : &kRealOps, std::memory_order_release);
}

}  // namespace corv
