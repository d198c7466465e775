// The queue type of the agent's request pairs: the intake's request and response
// queues, the message handler's two lists and every worker's queue.
//
// Pairs keep their arrival order; a pop takes one out and closes the gap. The
// queue never deletes a message: a pair pushed is handed over to whoever pops it,
// and TakeAll gives back every pair still held (for an owner that frees them).
//
// Locks: the queue lock guards the pairs alone and is a leaf (no other lock is
// taken while it is held, nothing is logged under it); a push notifies the
// queue's wake-up signal after releasing it. Any thread may use a queue, also
// while holding locks of its own (the freeze monitor holds its list lock while it
// queues its requests and takes their answers: freeze_seams.h).
#ifndef AGENT_MSG_QUEUE_H_
#define AGENT_MSG_QUEUE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "corvbase/mp_thread.h"
#include "corvbase/thread_annotations.h"
#include "message/rest/message.h"

class CMsgQueue {
 public:
  static constexpr size_t kUnbounded = std::numeric_limits<size_t>::max();

  // capacity: pairs held at most; a push beyond it is refused.
  explicit CMsgQueue(size_t capacity = kUnbounded);
  ~CMsgQueue();
  CMsgQueue(const CMsgQueue&) = delete;
  CMsgQueue& operator=(const CMsgQueue&) = delete;

  // Appends the pair. false when the queue is full (the caller keeps the pair).
  // count, when given, gets the pairs held afterwards.
  bool Push(const MsgPair& pair, size_t* count = nullptr) EXCLUDES(m_lock);
  // Takes the first pair. false when the queue is empty. count, when given, gets
  // the pairs left.
  bool Pop(MsgPair& pair, size_t* count = nullptr) EXCLUDES(m_lock);
  // Takes the first pair, counted from the front, for which take(pair, position)
  // is true (position 0 is the front); the others keep their places. false when
  // there is none. take runs under the queue lock: it only looks at the pair.
  template <class Take>
  bool PopIf(MsgPair& pair, Take take) EXCLUDES(m_lock);
  // Takes every pair, front first.
  std::vector<MsgPair> TakeAll() EXCLUDES(m_lock);
  size_t Size() EXCLUDES(m_lock);

  // Waiting for a push: Snapshot before looking for a pair, WaitForPush(snapshot,
  // bound) when there was none suiting the caller. Returns at the first push (or
  // Wake) after the snapshot, or after maxMs.
  uint64_t Snapshot() { return m_signal.Snapshot(); }
  void WaitForPush(uint64_t seen, uint32_t maxMs) { m_signal.WaitChange(seen, maxMs); }
  // Returns once the queue holds a pair, or after maxMs.
  void WaitNotEmpty(uint32_t maxMs) EXCLUDES(m_lock);
  // Ends the waits in progress without a push (for a thread asked to stop).
  void Wake() { m_signal.Notify(); }

 private:
  CMutex m_lock;
  std::deque<MsgPair> m_pairs GUARDED_BY(m_lock);  // arrival order
  const size_t m_capacity;
  CWakeSignal m_signal;         // notified by every push
};

template <class Take>
bool CMsgQueue::PopIf(MsgPair& pair, Take take) {
  CMutexLock lock(&m_lock);
  for (size_t i = 0; i < m_pairs.size(); ++i) {
    if (take(static_cast<const MsgPair&>(m_pairs[i]), i)) {
      pair = m_pairs[i];
      m_pairs.erase(m_pairs.begin() + static_cast<std::ptrdiff_t>(i));
      return true;
    }
  }
  return false;
}

#endif  // AGENT_MSG_QUEUE_H_
