#include "corvbase/mp_thread.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cstring>

namespace {

struct StackProbe {
  size_t stackSize = 0;
};

uint32_t ProbeStack(void* arg) {
  pthread_attr_t attr;
  if (::pthread_getattr_np(::pthread_self(), &attr) != 0) return 1;
  size_t size = 0;
  ::pthread_attr_getstacksize(&attr, &size);
  ::pthread_attr_destroy(&attr);
  static_cast<StackProbe*>(arg)->stackSize = size;
  return 42;
}

TEST(MpThreadTest, StackSizeAskedAndExitCode) {
  for (uint32_t asked : {0x80000u, 0x200000u, 1u}) {
    StackProbe probe;
    thread_id_t id;
    std::memset(&id, 0, sizeof(id));
    ASSERT_EQ(0, CMpThread::Create(&id, ProbeStack, &probe, asked));
    uint32_t code = 0;
    ASSERT_EQ(0, CMpThread::WaitForEnd(&id, &code));
    EXPECT_EQ(42u, code);
    EXPECT_EQ(0, id.valid);
    if (asked > 1) {
      EXPECT_GE(probe.stackSize, asked);
      EXPECT_LT(probe.stackSize, asked + 0x10000u) << "stack not the size asked";
    } else {
      EXPECT_GT(probe.stackSize, 0u);  // raised to the system minimum
    }
  }
  thread_id_t none;
  std::memset(&none, 0, sizeof(none));
  EXPECT_NE(0, CMpThread::WaitForEnd(&none));
  EXPECT_NE(0, CMpThread::Create(&none, nullptr, nullptr, 0));
}

struct Shared {
  thread_lock_t lock;
  long counter = 0;
};

uint32_t AddUnderNestedLocks(void* arg) {
  Shared* s = static_cast<Shared*>(arg);
  for (int i = 0; i < 10000; ++i) {
    CThreadAutoLock outer(&s->lock);
    CThreadAutoLock inner(&s->lock);  // the same thread enters again
    ++s->counter;
  }
  return 0;
}

TEST(MpThreadTest, RecursiveCriticalSectionExcludesOtherThreads) {
  Shared shared;
  ASSERT_EQ(0, CMpThread::InitLock(&shared.lock));
  thread_id_t ids[4];
  for (thread_id_t& id : ids) ASSERT_EQ(0, CMpThread::Create(&id, AddUnderNestedLocks, &shared, 0x80000));
  for (thread_id_t& id : ids) ASSERT_EQ(0, CMpThread::WaitForEnd(&id));
  EXPECT_EQ(40000, shared.counter);
  EXPECT_EQ(0, CMpThread::DestroyLock(&shared.lock));
}

}  // namespace
