// The watches in FreezeObjTable of the agent's database, so that they survive a
// restart. A row is written once, when a watch of a new (InstanceName, DBName)
// pair is created, and deleted when the watch ends; the agent never changes a row
// and never creates the table.
//
// Every value reaches a statement as a bound parameter; the statement texts are
// built from the table and column names only. User and MP hold encrypted strings:
// the plain credentials exist only in memory, in the watch's request template.
#include <cstdlib>
#include <string>
#include <utility>

#include "agent/ftexceptionhandle.h"
#include "corvbase/db.h"
#include "corvbase/json_utils.h"
#include "corvbase/logger.h"
#include "corvbase/mp_string.h"
#include "corvguard/crypto_facade.h"
#include "include/corv_db_names.h"
#include "include/corv_rest.h"
#include "message/rest/request_msg.h"

namespace {

// A cell's leading decimal number (blanks and a sign allowed); 0 for text that is
// not a number. Out-of-range values are held to the 64-bit range.
int64_t CellToInt64(const std::string& cell) { return std::strtoll(cell.c_str(), nullptr, 10); }

// BeginTime was bound as an unsigned 64-bit value; one above INT64_MAX reads back
// as a negative number, which strtoull turns into the same bits again.
uint64_t CellToUInt64(const std::string& cell) { return std::strtoull(cell.c_str(), nullptr, 10); }

// One select of the agent's database: reader, rows. 0 or the query's code.
int Select(const std::string& sql, const DbParamStream& params, DBReader& reader, int& rows) {
  int cols = 0;
  return CDB::GetInstance().QueryTable(sql, params, reader, rows, cols);
}

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Encrypts a credential. An empty value is stored empty (there is nothing to
// hide); a non-empty value whose encryption fails gives false and an empty cipher.
bool EncryptCredential(const std::string& plain, std::string& cipher) {
  cipher.clear();
  if (plain.empty()) return true;
  EncryptStr(plain, cipher);
  return !cipher.empty();
}

}  // namespace

int FTExceptionHandle::SaveToDB(const MonitorObj& obj, bool* inserted) {
  LOGGUARD();
  if (inserted != nullptr) *inserted = false;
  CDB& db = CDB::GetInstance();
  // The existence test, the count and the insert run as one: no second row of a
  // pair and no row beyond the cap when several threads save at once.
  int rc = db.BeginTransaction();
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Begin transaction failed, iRet = %d.", rc);
    return rc;
  }
  bool written = false;
  const int result = SaveToDBInTransaction(obj, &written);
  if (result != 0) {
    (void)db.Rollback();
    return result;
  }
  rc = db.Commit();
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Commit failed, iRet = %d.", rc);
    return rc;
  }
  if (inserted != nullptr) *inserted = written;
  return 0;
}

int FTExceptionHandle::SaveToDBInTransaction(const MonitorObj& obj, bool* inserted) {
  if (IsExistInDB(obj) == 1) {
    COMMLOG(LOG_INFO, "Monitor obj is aleady in db, instanceName is %s", LogField(obj.instanceName).c_str());
    return 0;
  }
  int count = 0;
  int rc = QueryCountFromObj(count);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Query monitor object failed, iRet = %d.", rc);
    return -1;
  }
  if (count >= kFreezeMaxStoredObjs) {
    COMMLOG(LOG_ERROR, "obj is over 256.");
    return -1;
  }
  if (obj.reqMsg == nullptr) {
    COMMLOG(LOG_ERROR, "Monitor obj has no request template.");
    return -1;
  }

  const CHttpRequest& head = obj.reqMsg->GetHttpRequest();
  const std::string user = head.GetHead(FCGI_PARAM_HTTP_DBUSERNAME);
  std::string password = head.GetHead(FCGI_PARAM_HTTP_DBPASSWORD);
  std::string encUser;
  std::string encPassword;
  const bool userEncrypted = EncryptCredential(user, encUser);
  const bool passwordEncrypted = EncryptCredential(password, encPassword);
  ClearString(password);
  if (!userEncrypted || !passwordEncrypted) {
    // The row is stored all the same, with the credential that could not be
    // protected left empty (never in plain): after a restart the watch is still
    // there to be asked, and a thaw that then fails raises the alarm.
    COMMLOG(LOG_ERROR, "Encrypt user or password of monitor obj failed, instanceName is %s.",
            LogField(obj.instanceName).c_str());
  }

  const std::string json = CJsonUtils::ToCompactString(obj.reqMsg->GetMsgBody().GetJsonValueRef()) + "\n";
  const std::string& sql = DB_SQL_INSERT_FREEZE_OBJ;
  DbParamStream params;
  params << obj.instanceName << obj.dbName << static_cast<uint32_t>(obj.status) << obj.loopTime << encUser
         << encPassword << json << static_cast<int32_t>(obj.appType) << static_cast<unsigned long long>(obj.beginTime);
  COMMLOG(LOG_DEBUG, "buff is = %s.", sql.c_str());
  rc = CDB::GetInstance().ExecSql(sql, params);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Execute sql failed,iRet = %d.", rc);
    return rc;
  }
  COMMLOG(LOG_INFO, "Save monitor obj succ, app type %d, isntance name %s, status %d, begin time %llu.",
          obj.appType, LogField(obj.instanceName).c_str(), obj.status, Ull(obj.beginTime));
  *inserted = true;
  return 0;
}

int FTExceptionHandle::RemoveFromDB(const MonitorObj& obj) {
  COMMLOG(LOG_DEBUG, "Begin remove monitor obj from database.");
  const std::string sql = "delete from " + DB_TABLE_FREEZE_OBJ + " where " + DB_COL_FREEZE_INSTANCE_NAME +
                          "== ? and " + DB_COL_FREEZE_DB_NAME + " == ?";
  DbParamStream params;
  params << obj.instanceName << obj.dbName;
  COMMLOG(LOG_DEBUG, "buff is = %s.", sql.c_str());
  const int rc = CDB::GetInstance().ExecSql(sql, params);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "db.ExecSql failed,iRet = %d.", rc);
    return rc;
  }
  COMMLOG(LOG_INFO, "Remove monitor obj succ, app type %d, isntance name %s, status %d, begin time %llu.",
          obj.appType, LogField(obj.instanceName).c_str(), obj.status, Ull(obj.beginTime));
  COMMLOG(LOG_DEBUG, "Remove monitor obj from database succ.");
  return 0;
}

int FTExceptionHandle::IsExistInDB(const MonitorObj& obj) {
  const std::string sql = "select " + DB_COL_FREEZE_INSTANCE_NAME + "," + DB_COL_FREEZE_DB_NAME + " from " +
                          DB_TABLE_FREEZE_OBJ + " where " + DB_COL_FREEZE_INSTANCE_NAME + " == ? and " +
                          DB_COL_FREEZE_DB_NAME + " == ?";
  DbParamStream params;
  params << obj.instanceName << obj.dbName;
  COMMLOG(LOG_DEBUG, "buff is = %s.", sql.c_str());
  DBReader reader;
  int rows = 0;
  const int rc = Select(sql, params, reader, rows);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Query monitor object failed, iRet = %d.", rc);
    return 0;
  }
  return rows > 0 ? 1 : 0;
}

int FTExceptionHandle::QueryCountFromObj(int& count) {
  COMMLOG(LOG_DEBUG, "Begin query count from database.");
  const std::string sql = "select count(*) from " + DB_TABLE_FREEZE_OBJ;
  DBReader reader;
  int rows = 0;
  const int rc = Select(sql, DbParamStream(), reader, rows);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Query count of freeze monitor obj table failed, iRet = %d.", rc);
    return rc;
  }
  count = static_cast<int>(CellToInt64(reader.GetCell(0, 0)));
  COMMLOG(LOG_INFO, "Query count of monitor objs from database succ, it is %d.", count);
  return 0;
}

int FTExceptionHandle::LoadFromDB() {
  COMMLOG(LOG_DEBUG, "Begin load monitor objs from database.");
  const std::string& sql = DB_SQL_SELECT_FREEZE_OBJ;
  DBReader reader;
  int rows = 0;
  const int rc = Select(sql, DbParamStream(), reader, rows);
  if (rc != 0) {
    COMMLOG(LOG_ERROR, "Query freeze monitor obj table failed, iRet = %d.", rc);
    return rc;
  }
  for (int row = 0; row < rows; ++row) {
    MonitorObj obj;
    obj.instanceName = reader.GetCell(row, 0);
    obj.dbName = reader.GetCell(row, 1);
    obj.status = static_cast<int>(CellToInt64(reader.GetCell(row, 2)));
    obj.loopTime = static_cast<uint32_t>(CellToInt64(reader.GetCell(row, 3)));
    obj.appType = static_cast<int>(CellToInt64(reader.GetCell(row, 7)));
    obj.beginTime = CellToUInt64(reader.GetCell(row, 8));
    if (FindMonitorObj(obj) != nullptr) continue;  // listed already: the listed watch stays as it is
    const int built = CreateReqMsg(obj, reader.GetCell(row, 4), reader.GetCell(row, 5), reader.GetCell(row, 6));
    if (built != 0) {
      COMMLOG(LOG_ERROR, "Generate request msg failed, iRet = %d", built);
      continue;  // the row stays
    }
    COMMLOG(LOG_INFO, "Load monitor obj succ, app type %d, isntance name %s, status %d, begin time %llu.",
            obj.appType, LogField(obj.instanceName).c_str(), obj.status, Ull(obj.beginTime));
    ListMonitorObj(std::move(obj));
  }
  COMMLOG(LOG_DEBUG, "Load monitor objs from database succ.");
  return 0;
}
