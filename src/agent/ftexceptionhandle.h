// The freeze supervision: records every freeze request that the intake accepts,
// watches the frozen application and thaws it through internal requests when its
// time-out passes. The intake calls it at three points: start-up (Init: the stored
// watches are listed and the monitor thread starts), every accepted request before
// it is queued (MonitorFreezeOper) and every client reply before it is written
// (UpdateFreezeOper).
//
// This header holds the watch list and its records (ftexceptionhandle.cc), the
// start-up and the two hooks (freeze_hooks.cc), the monitor thread
// (freeze_monitor.cc), the agent's own freeze-state and thaw requests
// (freeze_request.cc) and the table FreezeObjTable that keeps the watches over a
// restart (freeze_store.cc). A thaw that fails raises the alarm "0x3230019"
// through the alarm library (g_corvSender).
//
// Ownership: a watch (MonitorObj) owns its request template, a CRequestMsg whose
// FastCGI record is the agent's own (never one of the intake's slots) and holds
// exactly the two database parameters. Every internal request owns its own copy of
// that record, so a watch can end while one of its requests is still queued or
// inside a plug-in; FreeInternalPair releases such a request with its answer.
//
// Workers: internal requests take the same workers as the clients'. How many are
// out at once, and which may go, is decided by a CInternalBound (internal_bound.h
// states its rules), counted from the push until the answer is taken back. A
// request that hangs gets its worker a stand-in thread from the task pool
// (through the channel), so that it costs a thread and no longer a worker.
//
// Locking: m_lock guards the list, every listed record, m_index and the monitor's
// accounting of its requests (the members marked GUARDED_BY). The list
// operations below take no lock; the caller holds GetListLock() around them
// (marked REQUIRES, so that clang's -Wthread-safety checks every caller). The
// lock is not recursive: the operations that take it (marked EXCLUDES) are never
// called with it held. Lock order: m_lock first, then m_stopLock, whatever the
// channel takes (its rule is stated at the seam, freeze_seams.h) or the
// database's lock, never the reverse. The creators,
// the identity and path operations and the template builders touch only the
// caller's own objects and need no lock. The monitor holds m_lock for what a
// visit decides and does (database statements, queuing, alarms), never across
// its 3-s pauses: the receive and send threads wait at most one visit.
#ifndef AGENT_FTEXCEPTIONHANDLE_H_
#define AGENT_FTEXCEPTIONHANDLE_H_

#include <fcgiapp.h>
#include <json/value.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "agent/freeze_seams.h"
#include "agent/internal_bound.h"
#include "corvbase/mp_thread.h"
#include "corvbase/thread_annotations.h"
#include "message/rest/message.h"

class CRequestMsg;
class CResponseMsg;

// Application kinds of the watches; the number is the table's AppType column.
enum AppType {
  APP_TYPE_DB2 = 0,
  APP_TYPE_ORACLE = 1,
  APP_TYPE_SQLSERVER = 2,
  APP_TYPE_EXCHANGE = 3,
  APP_TYPE_FILESYSTEM = 4,
  APP_TYPE_THIRDPARTY = 5,
  APP_TYPE_APP = 6,
  APP_TYPE_SYBASE = 7,
  APP_TYPE_HANA = 8,
  APP_TYPE_NONE = 9,
};

// States of a watch (field status; the table's BeginStatus).
constexpr int kWatchStatusWatched = 0;   // frozen as far as the agent knows, nothing outstanding
constexpr int kWatchStatusThawing = 1;   // the agent's own thaw is outstanding
constexpr int kWatchStatusQuerying = 2;  // the agent's own freeze-state query is outstanding
// A request the watch is to send waits until the bound of internal requests
// (JudgeInternalPush) lets it go (SendWaitingRequests): its thaw, once answered
// still frozen, or its freeze-state query, once its time-out has passed. Nothing
// is outstanding for the watch itself. Never stored.
constexpr int kWatchStatusThawWaiting = 3;
constexpr int kWatchStatusQueryWaiting = 4;

// The status script of a third party watch does not exist.
constexpr int ERR_FILE_NOT_EXIST = 0x40032927;

constexpr uint32_t kFreezeDefaultLoopTime = 60;  // seconds, when a body names no time-out
constexpr uint64_t kFreezeAnswerGrace = 600;     // seconds added to a new watch's begin time until its answer
constexpr int kFreezeMaxStoredObjs = 256;        // rows FreezeObjTable may hold
constexpr uint64_t kFreezeGiveUpAge = 21600;     // seconds from the begin time after which a watch is given up
constexpr uint32_t kFreezeMaxDoubledLoopTime = 21600;  // a failed thaw doubles a time-out only up to this
constexpr uint32_t kFreezeMonitorPauseMs = 3000;  // after every watch visited, and between passes
constexpr uint32_t kFreezeStopPollMs = 100;       // StopMonitorThread's look at the thread's state
constexpr uint32_t kFreezeMonitorStackSize = 0x80000;
constexpr int kFreezeAnsweredUnknown = 2;         // a freeze-state answer without a usable "state"
// Internal requests out at once are bounded by a CInternalBound; internal_bound.h
// states its rules. A request a watch is to send waits (kWatchStatusQueryWaiting,
// kWatchStatusThawWaiting), and after every visit and the answers of each pass
// the waiting requests go, best ranked first, as far as the bound lets them
// (SendWaitingRequests).
constexpr int kFreezeDefaultWorkerCount = 30;  // the task pool's default, until SetWorkerCount
// A request unanswered for the hung-call time (GetHungCallSec: the task pool's
// too) counts as hung (CInternalBound): its worker gets a stand-in thread, and its
// service is overdue: one error line names the service, one more says when it
// answers again. Well above a slow answer.
// PushQueryStatusReq / PushUnFreezeReq: the bound keeps the request back for now;
// nothing was queued and nothing failed.
constexpr int kFreezePushWaits = 1;

// One watch. It owns its request template: moving a record hands the template
// over, destroying one releases it (FreeReqMsg). Records are not copied.
struct MonitorObj {
  CRequestMsg* reqMsg = nullptr;  // the request template; null before it is built
  int status = kWatchStatusWatched;
  uint64_t beginTime = 0;         // seconds; the time-out runs from here
  std::string instanceName;       // identity, with dbName and appType
  std::string dbName;
  int appType = APP_TYPE_NONE;
  uint32_t loopTime = 0;          // time-out in seconds
  // Order of listing: every record listed gets a number above all before it, so
  // the list is sorted by it. The monitor finds its place again by it after a
  // pause (the list may have changed meanwhile). 0 while not listed.
  uint64_t listingNo = 0;
  // Why the bound keeps its waiting request back, as last logged (kGo: not
  // logged). The line is written once per reason while the request waits, not at
  // every try. In memory only.
  CInternalBound::Verdict waitLogged = CInternalBound::kGo;
  // What the clients' freezes of it have done, in memory only (a watch loaded
  // from the table has run freezes and none unanswered). A freeze answered with
  // the busy code (ERR_SYSTEM_BUSY: refused by the agent, or by its plug-in) was
  // not run, and a watch that no freeze run has frozen since it was listed, or
  // since a client's thaw of it succeeded, ends once no freeze of it is
  // unanswered: the monitor never thaws what its client never froze.
  // unansweredFreezes: freezes of it come through the intake, not answered yet.
  // mayBeFrozen: a freeze of it has been run. ownsRow: its row was written when
  // it was listed (so ending it this way deletes the row; a row that was there
  // before stays).
  uint32_t unansweredFreezes = 0;
  bool mayBeFrozen = true;
  bool ownsRow = false;

  // Seconds from the begin time to now; 0 while the begin time has not passed
  // (the freeze not answered yet).
  uint64_t AgeAt(uint64_t now) const { return now > beginTime ? now - beginTime : 0; }
  // Its time-out has passed at now: the begin time has passed and the age has
  // reached the time-out.
  bool IsDueAt(uint64_t now) const { return now > beginTime && AgeAt(now) >= loopTime; }
  // Nothing has been asked of its plug-in since it was (last) frozen: its query
  // has not gone yet. An answer that finds it so belongs to an earlier freeze.
  bool IsUnasked() const { return status == kWatchStatusWatched || status == kWatchStatusQueryWaiting; }

  MonitorObj() = default;
  ~MonitorObj();
  MonitorObj(MonitorObj&& other) noexcept;
  MonitorObj& operator=(MonitorObj&& other) noexcept;
  MonitorObj(const MonitorObj&) = delete;
  MonitorObj& operator=(const MonitorObj&) = delete;
};

class FTExceptionHandle {
 public:
  // The production clock and channel (freeze_seams.h).
  FTExceptionHandle();
  // The seams given (not owned; they outlive the object). Null takes the default.
  FTExceptionHandle(IFreezeClock* clock, IFreezeChannel* channel);
  // Releases the records with their templates.
  ~FTExceptionHandle();
  FTExceptionHandle(const FTExceptionHandle&) = delete;
  FTExceptionHandle& operator=(const FTExceptionHandle&) = delete;

  // ---- Start-up and the hooks (freeze_hooks.cc) ----

  // Lists the stored watches (LoadFromDB) and starts the monitor thread, both under
  // the list lock; the last step of the agent's start-up, run once. 0, or the code
  // of the step that failed.
  int Init() EXCLUDES(m_lock, m_stopLock);
  // Records a watch when the request is a freeze (one per disk for file systems):
  // stored in FreezeObjTable, then listed with its begin time 600 s ahead until its
  // reply. Any other request is left alone. The request is handed back as it came
  // (a file-system body is swapped for each disk and put back); failures are
  // logged only. Called by the receive thread with no lock held.
  void MonitorFreezeOper(CRequestMsg* request) EXCLUDES(m_lock);
  // One watch of a request (one disk of a file-system request).
  void MonitorSingleFreezeOper(CRequestMsg& request) EXCLUDES(m_lock);
  // The matching watch of a client's reply: a freeze reply restarts its time-out
  // from now, or ends it with ERR_DB_AUTH_FAILED; a thaw reply with code 0 ends
  // it, unless a freeze of it sent before is still unanswered (the thaw went
  // first): then the watch stays for that freeze. A freeze answered with
  // ERR_SYSTEM_BUSY was not run: the watch ends when nothing run has frozen it
  // and no other freeze of it is unanswered, its row with it when the intake
  // wrote it (MonitorObj::mayBeFrozen). The messages are handed back as they
  // came; failures are logged only. Called by the send thread with no lock held.
  void UpdateFreezeOper(CRequestMsg* request, CResponseMsg* response) EXCLUDES(m_lock);
  void UpdateSingleFreezeOper(CRequestMsg& request, CResponseMsg& response) EXCLUDES(m_lock);

  // ---- The monitor thread (freeze_monitor.cc) ----

  // The thread: passes, each followed by a pause, until a stop is asked. arg is
  // the object. Always 0.
  static uint32_t MonitorThreadProc(void* arg);
  // One pass: the waiting internal answers, then a visit of every listed watch in
  // list order, with a pause after each visit taken without the list lock. Ends
  // early when a stop is asked. Takes the list lock itself.
  void HandleMonitorObjs() EXCLUDES(m_lock);
  // Takes every waiting internal answer (those taken back earlier first, then the
  // channel's, in arrival order), hands it to the handler of its path and
  // releases the pair; then sends the requests that wait (SendWaitingRequests),
  // and handles the answers that came back meanwhile the same way, until none is
  // left. Always 0.
  int ProcessInternalRsps() REQUIRES(m_lock);
  // The answer of a freeze-state query / of a thaw, for the watch of the request's
  // identity. 0, or the code of the step that failed.
  int ProcessQueryStatusRsp(CRequestMsg* request, CResponseMsg* response) REQUIRES(m_lock);
  int ProccessUnFreezeRsp(CRequestMsg* request, CResponseMsg* response) REQUIRES(m_lock);
  // A visit of a watch with nothing outstanding: given up at kFreezeGiveUpAge;
  // once its time-out has passed, its freeze-state query waits to go
  // (kWatchStatusQueryWaiting), which it does right after the visit when the bound
  // lets it. 0; -1 without a freeze-state path. obj may be gone afterwards.
  int HandleFreezedMonitorObj(MonitorObj& obj) REQUIRES(m_lock);
  // A visit of a watch whose query or thaw waits to go: given up at
  // kFreezeGiveUpAge, else it goes with the others that wait. 0. obj may be gone
  // afterwards.
  int HandleWaitingMonitorObj(MonitorObj& obj) REQUIRES(m_lock);
  // A visit of a watch whose query or thaw is outstanding: given up at
  // kFreezeGiveUpAge all the same, so an answer that never comes cannot keep it.
  // 0. obj may be gone afterwards.
  int HandleUnansweredMonitorObj(MonitorObj& obj) REQUIRES(m_lock);
  // Sends the requests that wait (kWatchStatusQueryWaiting,
  // kWatchStatusThawWaiting) in the bound's order (CInternalBound::Order), each as
  // far as the bound lets it, after every visit and after the answers of each
  // pass: a place the bound frees goes at once to the request that ranks first,
  // not only at that watch's next visit. Watches may be gone afterwards.
  void SendWaitingRequests() REQUIRES(m_lock);
  // Sends the waiting request of a watch, judged against waiting (the requests
  // that wait now, GetWaitingCalls): given up at kFreezeGiveUpAge; pushed
  // (kWatchStatusQuerying, kWatchStatusThawing); left waiting while the bound
  // keeps it back; a push that fails is logged and the watch asked again at a
  // later visit (kWatchStatusWatched). 0, or the code of the failed push (with
  // ERR_FILE_NOT_EXIST the watch is gone). obj may be gone afterwards.
  int SendWaitingRequest(MonitorObj& obj, const std::vector<CInternalBound::Call>& waiting) REQUIRES(m_lock);
  // A freeze-state answer (0 still frozen, 1 thawed, anything else unusable) for a
  // watch: thawed ends it, still frozen lets its thaw wait (kWatchStatusThawWaiting)
  // until the answers taken have been handled: then the waiting thaws go best
  // ranked first (SendWaitingRequests). 0. obj may be gone afterwards.
  int HandleQueryStatusMonitorObj(MonitorObj& obj, int answeredState) REQUIRES(m_lock);
  // A thaw's outcome for a watch: success ends it; a failure raises the alarm and
  // doubles the time-out while it is at most kFreezeMaxDoubledLoopTime. 0, or -1
  // after a failed thaw. obj may be gone afterwards.
  int HandleUnFreezingMonitorObj(MonitorObj& obj, bool success) REQUIRES(m_lock);
  // Raises the alarm "0x3230019" with the parameter "<app type>,<database text>".
  void SendHandleFailedAlarm(const MonitorObj& obj) REQUIRES(m_lock);
  // Asks the monitor to end, ends its pause, waits until it has ended (at once
  // when it never started) and joins it. The monitor finishes the visit it is in.
  void StopMonitorThread() EXCLUDES(m_lock, m_stopLock);
  void SetThreadState(int state) { m_threadState.store(state); }
  // The ordinary workers of the task pool, from which the bound of internal
  // requests follows (kFreezeDefaultWorkerCount until it is told) with the pool's
  // stand-ins; logged. CInternalBound::kUnbounded (0) takes the bound away, for
  // tests only: the task pool always has a worker at least. Takes the list lock.
  void SetWorkerCount(int workers) EXCLUDES(m_lock);

  IFreezeClock* GetClock() const { return m_clock; }
  IFreezeChannel* GetChannel() const { return m_channel; }
  // The list lock (not recursive), taken through CMutexLock.
  CMutex* GetListLock() RETURN_CAPABILITY(m_lock) { return &m_lock; }

  // ---- Watch records and the application table (ftexceptionhandle.cc) ----

  // Fills a fresh record (no template) from a freeze request of a watched kind:
  // identity, app type, begin time (now), status 0, time-out and template. 0, the
  // failing read's code, or -1 for a path of no watched kind; a record that failed
  // holds no template.
  int CreateMonitorObj(CRequestMsg& request, MonitorObj& obj);
  int CreateDBMonitorObj(CRequestMsg& request, MonitorObj& obj);
  int CreateVSSMonitorObj(CRequestMsg& request, MonitorObj& obj);
  int CreateFSMonitorObj(CRequestMsg& request, MonitorObj& obj);
  int CreateThirdPartyMonitorObj(CRequestMsg& request, MonitorObj& obj);
  int CreateAppMonitorObj(CRequestMsg& request, MonitorObj& obj);
  // App type, begin time, status, time-out (the body's integer member timeoutKey,
  // 60 without one) and the template with the request's database parameters.
  int InitMonitorObj(MonitorObj& obj, CRequestMsg& request, const std::string& timeoutKey);

  // The app type whose path word the request path holds first (APP_TYPE_NONE for none).
  int GetAppType(const CRequestMsg& request) const;
  // Identity parts of any request (freeze, thaw or freeze state) of a watched kind,
  // from its own body. 0, the failing read's code, or -1 for another path.
  int GetRequestInstanceName(const CRequestMsg& request, std::string& name);
  int GetRequestDbName(const CRequestMsg& request, std::string& name);
  int GetRequestInstanceNameDB(const CRequestMsg& request, std::string& name);
  int GetRequestInstanceNameFS(const CRequestMsg& request, std::string& name);
  // The database text of a failed-thaw alarm. Never fails. Caller holds the list
  // lock for a listed watch.
  std::string GetDBNameFromObj(const MonitorObj& obj);

  // List operations: the caller holds the list lock. Pointers into the list stay
  // valid until the list changes.
  MonitorObj* FindMonitorObj(int appType, const std::string& instanceName, const std::string& dbName)
      REQUIRES(m_lock);
  MonitorObj* FindMonitorObj(const MonitorObj& obj) REQUIRES(m_lock);
  // 1 when the two records have the same identity (texts compared as C strings), else 0.
  int IsSameMonitorObj(const MonitorObj& a, const MonitorObj& b) const;
  // Removes the first listed watch with obj's identity and releases its template.
  void DelMonitorObj(const MonitorObj& obj) REQUIRES(m_lock);
  // Ends a watch: its row is deleted (a failure is logged there), then the watch
  // leaves the list. obj is gone afterwards.
  void EndMonitorObj(const MonitorObj& obj) REQUIRES(m_lock);
  // Ends a watch that nothing run has frozen: its row is deleted only when the
  // watch wrote it and no other listed watch shares it (the table keys its rows
  // by the two names alone); then it leaves the list. obj is gone afterwards.
  void EndUnfrozenMonitorObj(const MonitorObj& obj) REQUIRES(m_lock);
  // Adds kFreezeAnswerGrace to obj's begin time. A listed watch of the same
  // identity takes obj's status, begin time and time-out, and counts its
  // unanswered freezes too, and -1 is the result (obj keeps its template);
  // otherwise obj moves into the list and the result is 0.
  int AddMonitorObj(MonitorObj& obj) REQUIRES(m_lock);
  // Moves every record of objs to the end of the list; objs is emptied.
  void AddMonitorObjs(std::vector<MonitorObj>& objs) REQUIRES(m_lock);
  // Moves obj to the end of the list with the next listing number.
  void ListMonitorObj(MonitorObj&& obj) REQUIRES(m_lock);
  // 1 when a watch of obj's identity is listed, else 0.
  int IsMonitorObjListed(const MonitorObj& obj) REQUIRES(m_lock);
  // Cursor over the list on m_index: the record there (m_index moves on), or null
  // with m_index back at 0 at the end of the list.
  MonitorObj* GetNextMonitorObj() REQUIRES(m_lock);
  size_t GetMonitorObjCount() const REQUIRES(m_lock) { return m_monitorObjs.size(); }

  // Releases a template (or an internal request): the FastCGI record's parameter
  // texts are overwritten with zeros and freed with the record, the message is
  // deleted, and the pointer cleared. Null does nothing. Only for messages built
  // here: a client request's record belongs to the intake.
  static void FreeReqMsg(CRequestMsg*& msg);
  // Releases the watch's template and clears reqMsg. Caller holds the list lock for
  // a listed watch.
  static void FreeReqMsg(MonitorObj& obj);

  // Paths of the app type; empty for a type without one.
  std::string GetQueryStatusURL(int appType) const;
  std::string GetUnfreezeURL(int appType) const;

  // Path sets (1 member, 0 not); exact comparison of the request path.
  int IsFreezeRequest(const CRequestMsg& request) const;
  int IsUnfreezeRequest(const CRequestMsg& request) const;
  int IsQueryStatusRequest(const CRequestMsg& request) const;
  int IsDBRequest(const CRequestMsg& request) const;
  int IsVSSRequest(const CRequestMsg& request) const;
  int IsFSRequest(const CRequestMsg& request) const;
  int IsThirdPartyRequest(const CRequestMsg& request) const;
  int IsAppRequest(const CRequestMsg& request) const;

  int GetThreadState() const { return m_threadState.load(); }
  int NeedStop() const { return m_stop.load(); }

  // ---- Internal freeze-state and thaw requests (freeze_request.cc) ----

  // Builds obj's template from the body and the two database parameters (any
  // template obj held before is released). 0 or ERR_INVALID_PARAM.
  int CreateReqMsg(MonitorObj& obj, const std::string& user, const std::string& password, const Json::Value& body);
  // The same from a stored row: both values are encrypted strings (one that cannot
  // be decrypted gives an empty value) and the body is JSON text. 0 or
  // ERR_INVALID_PARAM.
  int CreateReqMsg(MonitorObj& obj, const std::string& encUser, const std::string& encPassword,
                   const std::string& jsonText);
  // The template's parameter list: "HTTP_DBUSERNAME=user", "HTTP_DBPASSWORD=password"
  // and a null entry, each text on the heap; null when memory runs out. Released
  // with the record by FreeReqMsg.
  static char** DuplicateHead(std::string user, std::string password);

  // Queues a freeze-state query (GET of the app type's freeze-state path, with the
  // watch's identity as query parameters except for applications) when the bound
  // of internal requests lets it go (JudgeInternalPush, against waiting: the
  // requests that wait now; null: GetWaitingCalls). It takes none of the intake's
  // request slots, and never waits for one: the clients may hold them all. 0; kFreezePushWaits when the bound keeps it back; -1;
  // or InitPushParam's code, and with ERR_FILE_NOT_EXIST the watch is gone (row
  // and list). obj is listed.
  int PushQueryStatusReq(MonitorObj& obj, const std::vector<CInternalBound::Call>* waiting = nullptr)
      REQUIRES(m_lock);
  // Queues a thaw (PUT of the app type's thaw path, no query) under the same rules.
  // 0, kFreezePushWaits or -1.
  int PushUnFreezeReq(MonitorObj& obj, const std::vector<CInternalBound::Call>* waiting = nullptr)
      REQUIRES(m_lock);
  // The query text of the freeze-state query, every value percent-encoded. 0, a
  // read's code, or ERR_FILE_NOT_EXIST when a third party watch's status script is
  // missing (or names no file inside its folder): the watch is then removed from
  // the table and the list.
  int InitPushParam(MonitorObj& obj, std::string& query) REQUIRES(m_lock);
  // Releases an internal pair taken back from the response queue: the request with
  // its own FastCGI record (as FreeReqMsg) and the response. Both pointers cleared.
  static void FreeInternalPair(MsgPair& pair);
  // The bound of internal requests, the one place that decides it for queries and
  // thaws alike: whether one more request of obj to url may go out now
  // (CInternalBound::kGo), or why it waits (logged), judged against waiting (the
  // requests that wait now; null: GetWaitingCalls). The answers that have come
  // back meanwhile are taken first, so they no longer count.
  CInternalBound::Verdict JudgeInternalPush(MonitorObj& obj, const std::string& url,
                                            const std::vector<CInternalBound::Call>* waiting = nullptr)
      REQUIRES(m_lock);
  // Internal requests out whose answers have not been taken back: of the service
  // of url, and in all.
  int GetOutstandingCount(const std::string& url) const REQUIRES(m_lock);
  int GetOutstandingCount() const REQUIRES(m_lock) { return m_bound.GetOutstanding(); }
  // Whether the dispatcher sends a request of this path to the shadow-copy
  // worker (the thaws of SQL Server, Exchange, file systems and applications).
  static bool IsShadowCopyURL(const std::string& url);
  // The service of an internal request's path (its first segment), as the workers
  // pick its plug-in.
  static std::string ServiceOf(const std::string& url);

  // ---- Persistence in FreezeObjTable (freeze_store.cc) ----

  // Stores a new watch: nothing when a row of its (InstanceName, DBName) pair
  // exists (0); -1 when the count fails or the table holds kFreezeMaxStoredObjs
  // rows; else the insert's code. A credential that cannot be encrypted is stored
  // as an empty cell (logged). The test, the count and the insert run in one
  // transaction. inserted, when given, says whether a row was written. No list
  // lock needed.
  int SaveToDB(const MonitorObj& obj, bool* inserted = nullptr);
  // Deletes every row of the watch's pair. 0 or the delete's code.
  int RemoveFromDB(const MonitorObj& obj);
  // Lists a watch for every row whose identity is not listed yet and whose template
  // can be rebuilt; rows that cannot be are skipped and stay. 0 or the select's
  // code. Caller holds the list lock.
  int LoadFromDB() REQUIRES(m_lock);
  // 1 when a row of the watch's pair exists, else 0 (also when the query fails).
  int IsExistInDB(const MonitorObj& obj);
  // count = the table's rows. 0 or the query's code.
  int QueryCountFromObj(int& count);

 private:
  // Runs each for every disk of a file-system request: the request's body is
  // swapped for the disk's one-disk body, and the request's own body is put back
  // on every way out. Nothing runs when "diskNames" cannot be read (logged).
  template <class Each>
  void ForEachDiskBody(CRequestMsg& request, Each each);
  // The listed watch of an internal request's identity into obj (null when none is
  // listed: logged, 0). 0, or the failing identity read's code, logged with the
  // text given (a printf format of that code). Null texts: nothing is logged.
  int FindAnsweredMonitorObj(const CRequestMsg& request, const char* noInstanceText, const char* noDbText,
                             MonitorObj*& obj) REQUIRES(m_lock);
  // The monitor's pause, ended early by StopMonitorThread.
  void Pause() EXCLUDES(m_lock);
  // The position of the first listed watch whose listing number is at least
  // listingNo (the list's size when there is none).
  size_t PlaceOf(uint64_t listingNo) const REQUIRES(m_lock);
  // The bound of internal requests for that many workers (kUnbounded: none) and
  // the task pool's stand-ins for them.
  void BoundWorkers(int workers) REQUIRES(m_lock);
  // The time-out of a body, 60 without a usable integer member.
  static uint32_t ReadLoopTime(const Json::Value& body, const std::string& key);
  // 0 when an internal request of obj may be queued now: it has a path (else -1,
  // noUrlText logged), and the bound lets it go (JudgeInternalPush against
  // waiting; else kFreezePushWaits).
  int CheckInternalPush(MonitorObj& obj, const std::string& url, const char* noUrlText,
                        const std::vector<CInternalBound::Call>* waiting) REQUIRES(m_lock);
  // Queues the pair (the channel takes it over) and counts it in the bound, from
  // now, until its answer is taken back.
  void PushInternalPair(const MonitorObj& obj, const std::string& url, const MsgPair& pair) REQUIRES(m_lock);
  // What the bound knows of a request of obj to url: its service, its call, its
  // watch, and whether it goes to the shadow-copy worker.
  static CInternalBound::Call InternalCallOf(const MonitorObj& obj, const std::string& url);
  // The requests that wait to go at now, whose places the bound's turn rule keeps:
  // those that wait to go (kWatchStatusQueryWaiting, kWatchStatusThawWaiting;
  // with listingNos, their watches' listing numbers, in the same order), then the
  // thaws that the answers taken back ask for, due at the next pass.
  std::vector<CInternalBound::Call> GetWaitingCalls(uint64_t now, std::vector<uint64_t>* listingNos = nullptr)
      REQUIRES(m_lock);
  // Takes every answer waiting in the response queue into m_takenAnswers, where
  // it waits for the next pass, and stops counting its request (m_bound).
  void TakeArrivedAnswers() REQUIRES(m_lock);
  // Brings the bound up to date: the answers that have come back are taken
  // (TakeArrivedAnswers), and the task pool is asked for a stand-in for the
  // worker of every request that hangs without one yet, and says where it is.
  void RefreshBound() REQUIRES(m_lock);
  // Logs when a service's oldest request out passes the hung-call time (an
  // error line with its requests out, where they are and what they cost, and its
  // waiting watches), again when where they are and what they cost changes, and
  // when it has no such request out any more (m_overdueServices). The bound is
  // brought up to date first (RefreshBound), so only a request still unanswered
  // counts.
  void ReportOverdueServices() REQUIRES(m_lock);
  // The line's words for an overdue service (after "Service <name> has left a
  // request of the monitor unanswered for N s (").
  std::string DescribeOverdue(const CInternalBound::Overdue& overdue, uint64_t now) const REQUIRES(m_lock);
  // The listed watches of a service that wait for its plug-in now: those with a
  // request out or waiting, and those due to be asked.
  int GetWaitingWatchCount(const std::string& service, uint64_t now) const REQUIRES(m_lock);
  // Allocates an internal pair for obj: a copy of its template with its own
  // FastCGI record, the path and the method set, and an internal response. 0 or -1
  // (logged with the texts given).
  int NewInternalPair(MonitorObj& obj, const std::string& url, const std::string& method, const char* noRequestText,
                      const char* noResponseText, MsgPair& pair);
  int SaveToDBInTransaction(const MonitorObj& obj, bool* inserted);

  // The list lock; what the channel takes is taken inside it, never the reverse
  // (freeze_seams.h).
  CMutex m_lock;
  std::vector<MonitorObj> m_monitorObjs GUARDED_BY(m_lock);  // the watch list, in listing order
  uint32_t m_index GUARDED_BY(m_lock);    // list position of the monitor pass
  std::atomic<int> m_threadState;         // 0 never started, 1 running, 2 ended
  std::atomic<int> m_stop;                // nonzero asks the monitor to end
  std::map<int, std::string> m_queryStatusURLs;  // app type -> freeze-state path; written only by the constructor
  std::map<int, std::string> m_unfreezeURLs;     // app type -> the agent's thaw path; likewise
  IFreezeClock* m_clock;                  // not owned
  IFreezeChannel* m_channel;              // not owned
  uint64_t m_lastListingNo GUARDED_BY(m_lock);  // the number the last listed record got
  uint32_t m_pauseMs;                     // the monitor's pauses; written by Init before the thread starts
  CWakeSignal m_stopWake;                 // ends the monitor's pause when a stop is asked
  // Every internal request out whose answer has not been taken back, by its
  // service as pushed (a plug-in may change the request), and the bound over
  // them. A request enters at its push (PushInternalPair) and leaves when its
  // answer is taken back (TakeArrivedAnswers).
  CInternalBound m_bound GUARDED_BY(m_lock);
  // Services whose overdue line has been logged and whose line of answering again
  // has not, with what that line said (DescribeOverdue).
  std::map<std::string, std::string> m_overdueServices GUARDED_BY(m_lock);
  // Answers taken back before their pass (TakeArrivedAnswers), in arrival order;
  // handled, before those still in the response queue, at the start of the next
  // pass. Owned here.
  struct TakenAnswer {
    MsgPair pair;
    bool asksThaw;               // a freeze-state answer "still frozen" of a listed watch
    CInternalBound::Call thaw;   // then: the thaw it asks for
  };
  std::deque<TakenAnswer> m_takenAnswers GUARDED_BY(m_lock);
  // The thread's start and stop; taken inside m_lock by Init, never the reverse.
  CMutex m_stopLock ACQUIRED_AFTER(m_lock);
  thread_id_t m_thread GUARDED_BY(m_stopLock);  // the monitor thread; zero bytes until started
};

// The one freeze supervision object, alive for the whole process.
extern FTExceptionHandle g_ftExceptionHandle;

#endif  // AGENT_FTEXCEPTIONHANDLE_H_
