#include "agent/messagehandler.h"

#include "corvbase/logger.h"
#include "message/rest/request_msg.h"
#include "message/rest/response_msg.h"

MessageHandler g_messageHandler;

namespace {

// Deletes both messages of every pair and empties the queue. Requires its lock.
void DeleteAll(std::vector<MsgPair>& queue) {
  for (MsgPair& pair : queue) {
    delete pair.pReqMsg;
    delete pair.pRspMsg;
  }
  queue.clear();
}

}  // namespace

MessageHandler::MessageHandler() {
  CMpThread::InitLock(&m_reqLock);
  CMpThread::InitLock(&m_rspLock);
}

MessageHandler::~MessageHandler() {
  {
    CThreadAutoLock lock(&m_reqLock);
    DeleteAll(m_reqMsgList);
  }
  {
    CThreadAutoLock lock(&m_rspLock);
    DeleteAll(m_rspMsgList);
  }
  CMpThread::DestroyLock(&m_reqLock);
  CMpThread::DestroyLock(&m_rspLock);
}

int MessageHandler::PushReqMsg(const MsgPair& pair) {
  CThreadAutoLock lock(&m_reqLock);
  if (m_reqMsgList.size() >= kMaxHandlerQueueSize) {
    COMMLOG(LOG_ERROR, "msgReqList have exceeded max number");
    return -1;
  }
  m_reqMsgList.push_back(pair);
  COMMLOG(LOG_DEBUG, "msgReqList size %zu.", m_reqMsgList.size());
  return 0;
}

int MessageHandler::PopReqMsg(MsgPair& pair) {
  CThreadAutoLock lock(&m_reqLock);
  if (m_reqMsgList.empty()) return -1;
  pair = m_reqMsgList.front();
  m_reqMsgList.erase(m_reqMsgList.begin());
  COMMLOG(LOG_DEBUG, "msgReqList size %zu.", m_reqMsgList.size());
  return 0;
}

int MessageHandler::PushRspMsg(const MsgPair& pair) {
  CThreadAutoLock lock(&m_rspLock);
  if (m_rspMsgList.size() >= kMaxHandlerQueueSize) {
    COMMLOG(LOG_ERROR, "msgRspList have exceeded max number");
    return -1;
  }
  m_rspMsgList.push_back(pair);
  COMMLOG(LOG_DEBUG, "msgRspList size %zu.", m_rspMsgList.size());
  return 0;
}

int MessageHandler::PopRspMsg(MsgPair& pair) {
  CThreadAutoLock lock(&m_rspLock);
  if (m_rspMsgList.empty()) return -1;
  pair = m_rspMsgList.front();
  m_rspMsgList.erase(m_rspMsgList.begin());
  COMMLOG(LOG_DEBUG, "Remain msgRspList size %zu.", m_rspMsgList.size());
  return 0;
}
