// Common base of the request and response messages, and the queue entry that
// carries one of each through the agent.
//
// Plug-ins built outside this tree read and fill these classes' members directly,
// so the class tree, member order and member types are a layout contract: every
// class has exactly one virtual operation, its destructor, and the virtual base
// CMessage lies after the members of the derived classes.
#ifndef MESSAGE_REST_MESSAGE_H_
#define MESSAGE_REST_MESSAGE_H_

#include <cstdint>

// Message type of a REST request. Responses keep 0; only a request's type is tested.
constexpr int MSG_TYPE_REST = 2;

class CMessage {
 public:
  CMessage() : m_type(0) {}
  virtual ~CMessage();

  int GetType() const { return m_type; }
  void SetType(int type) { m_type = type; }

  int m_type;  // MSG_TYPE_REST in requests, 0 until a request constructor or assignment sets it
};

class CBasicReqMsg : public virtual CMessage {
 public:
  ~CBasicReqMsg() override;
};

class CBasicRspMsg : public virtual CMessage {
 public:
  CBasicRspMsg() : m_errorCode(0) {}
  ~CBasicRspMsg() override;

  int64_t m_errorCode;  // 0 = success; a plug-in sets one of the product's 32-bit codes
};

class CRequestMsg;
class CResponseMsg;

// One queue entry: a request and its response. Whoever holds a pair owns both
// messages; a queue owns the pairs it holds.
struct MsgPair {
  CRequestMsg* pReqMsg = nullptr;
  CResponseMsg* pRspMsg = nullptr;
};

#endif  // MESSAGE_REST_MESSAGE_H_
