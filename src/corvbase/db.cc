#include "corvbase/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "corvbase/logger.h"
#include "corvbase/path.h"

namespace {

const char kAgentDbName[] = "corvagent.db";
const int kBusyTimeoutMs = 5000;
const std::string kEmpty;

// What may follow the one statement of a text: blanks and ";" only.
bool OnlyBlanks(const char* tail) {
  for (; tail != nullptr && *tail != '\0'; ++tail) {
    char c = *tail;
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != ';') return false;
  }
  return true;
}

// The path the database is opened by: the folders above the file's own folder are
// resolved, so that a root reached through a symbolic link (or below one, /opt a link
// to another disk) opens; the file and its folder are taken as they are, and SQLite
// refuses a link anywhere in what it is given, so neither may be one. A path whose
// folders above cannot be resolved is kept (its open then fails as it is).
std::string ResolvedAboveFolder(const std::string& path) {
  const std::string::size_type file = path.find_last_of('/');
  if (file == std::string::npos || file == 0) return path;
  const std::string::size_type folder = path.find_last_of('/', file - 1);
  if (folder == std::string::npos) return path;  // relative to the working folder, which has no links
  const std::string above = folder == 0 ? "/" : path.substr(0, folder);
  char* real = ::realpath(above.c_str(), nullptr);
  if (real == nullptr) return path;
  std::string resolved(real);
  ::free(real);
  if (resolved.back() != '/') resolved += '/';
  return resolved + path.substr(folder + 1);
}

}  // namespace

CDB CDB::m_Instance;

DBReader& DBReader::operator>>(std::string& cell) {
  if (m_next < m_cells.size()) {
    cell = m_cells[m_next++];
  } else {
    cell.clear();
  }
  return *this;
}

const std::string& DBReader::GetCell(int row, int col) const {
  if (row < 0 || col < 0 || row >= m_rows || col >= m_cols) return kEmpty;
  return m_cells[static_cast<size_t>(row) * static_cast<size_t>(m_cols) + static_cast<size_t>(col)];
}

void DBReader::Clear() {
  m_cells.clear();
  m_next = 0;
  m_rows = 0;
  m_cols = 0;
}

CDB::CDB() = default;

CDB::~CDB() { Close(); }

int CDB::Open(const std::string& path) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_inTransaction) return SQLITE_MISUSE;
  if (m_db != nullptr) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
  if (path.empty()) return -1;
  const std::string resolved = ResolvedAboveFolder(path);
  // The file holds credentials (encrypted): owner-only from its creation on.
  int fd = ::open(resolved.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    COMMLOG(LOG_ERROR, "Open database file %s failed, errno %d.", path.c_str(), errno);
    return SQLITE_CANTOPEN;
  }
  ::close(fd);
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(resolved.c_str(), &db,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW,
                           nullptr);
  if (rc != SQLITE_OK) {
    COMMLOG(LOG_ERROR, "Open database %s failed, rc %d: %s.", path.c_str(), rc,
            db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close_v2(db);
    return rc;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  m_db = db;
  m_path = path;
  return 0;
}

void CDB::Close() {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  if (m_db != nullptr) {
    sqlite3_close_v2(m_db);
    m_db = nullptr;
  }
}

bool CDB::IsOpen() const {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  return m_db != nullptr;
}

int CDB::EnsureOpenLocked() {
  if (m_db != nullptr) return 0;
  std::string path = m_path;
  if (path.empty()) {
    if (CPath::GetInstance().GetRootPath().empty()) {
      COMMLOG(LOG_ERROR, "No installation root set, database cannot be opened.");
      return -1;
    }
    path = CPath::GetInstance().GetDbFilePath(kAgentDbName);
  }
  return Open(path);
}

int CDB::PrepareLocked(const std::string& sql, const DbParamStream& params, sqlite3_stmt** out) {
  *out = nullptr;
  int rc = EnsureOpenLocked();
  if (rc != 0) return rc;
  if (sql.size() > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  rc = sqlite3_prepare_v2(m_db, sql.c_str(), static_cast<int>(sql.size()), &stmt, &tail);
  if (rc != SQLITE_OK || stmt == nullptr) {
    COMMLOG(LOG_ERROR, "Prepare sql failed, rc %d: %s. sql: %s", rc, sqlite3_errmsg(m_db), sql.c_str());
    sqlite3_finalize(stmt);
    return rc != SQLITE_OK ? rc : SQLITE_ERROR;
  }
  // One statement per call: a second one would silently not run.
  if (!OnlyBlanks(tail)) {
    COMMLOG(LOG_ERROR, "More than one statement in sql: %s", sql.c_str());
    sqlite3_finalize(stmt);
    return SQLITE_ERROR;
  }
  const std::vector<DbParam>& ps = params.Params();
  if (static_cast<size_t>(sqlite3_bind_parameter_count(stmt)) != ps.size()) {
    COMMLOG(LOG_ERROR, "Sql has %d parameters, %zu given. sql: %s", sqlite3_bind_parameter_count(stmt), ps.size(),
            sql.c_str());
    sqlite3_finalize(stmt);
    return SQLITE_RANGE;
  }
  for (size_t i = 0; i < ps.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const DbParam& p = ps[i];
    switch (p.GetType()) {
      case DbParam::kInt32:
      case DbParam::kUInt32:
      case DbParam::kInt64:
        rc = sqlite3_bind_int64(stmt, idx, p.GetInt());
        break;
      case DbParam::kUInt64:
        // SQLite integers are signed 64-bit: larger values keep their bits.
        rc = sqlite3_bind_int64(stmt, idx, static_cast<int64_t>(p.GetUInt()));
        break;
      case DbParam::kText:
        if (p.GetText().size() > static_cast<size_t>(INT_MAX)) {
          rc = SQLITE_TOOBIG;
        } else {
          rc = sqlite3_bind_text(stmt, idx, p.GetText().data(), static_cast<int>(p.GetText().size()),
                                 SQLITE_TRANSIENT);
        }
        break;
    }
    if (rc != SQLITE_OK) {
      COMMLOG(LOG_ERROR, "Bind parameter %d failed, rc %d.", idx, rc);
      sqlite3_finalize(stmt);
      return rc;
    }
  }
  *out = stmt;
  return 0;
}

int CDB::ExecSql(const std::string& sql, const DbParamStream& params) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  sqlite3_stmt* stmt = nullptr;
  int rc = PrepareLocked(sql, params, &stmt);
  if (rc != 0) return rc;
  do {
    rc = sqlite3_step(stmt);
  } while (rc == SQLITE_ROW);
  if (rc != SQLITE_DONE) {
    COMMLOG(LOG_ERROR, "Execute sql failed, rc %d: %s. sql: %s", rc, sqlite3_errmsg(m_db), sql.c_str());
    sqlite3_finalize(stmt);
    return rc;
  }
  sqlite3_finalize(stmt);
  return 0;
}

int CDB::QueryTable(const std::string& sql, const DbParamStream& params, DBReader& reader, int& rowCount,
                    int& colCount) {
  reader.Clear();
  rowCount = 0;
  colCount = 0;
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  sqlite3_stmt* stmt = nullptr;
  int rc = PrepareLocked(sql, params, &stmt);
  if (rc != 0) return rc;
  int cols = sqlite3_column_count(stmt);
  int rows = 0;
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    for (int c = 0; c < cols; ++c) {
      const unsigned char* text = sqlite3_column_text(stmt, c);
      int len = sqlite3_column_bytes(stmt, c);
      reader.m_cells.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "",
                                  text != nullptr ? static_cast<size_t>(len) : 0);
    }
    ++rows;
  }
  if (rc != SQLITE_DONE) {
    COMMLOG(LOG_ERROR, "Query sql failed, rc %d: %s. sql: %s", rc, sqlite3_errmsg(m_db), sql.c_str());
    sqlite3_finalize(stmt);
    reader.Clear();
    return rc;
  }
  sqlite3_finalize(stmt);
  reader.m_rows = rows;
  reader.m_cols = cols;
  rowCount = rows;
  colCount = cols;
  return 0;
}

int CDB::BeginTransaction() {
  m_lock.lock();  // held until Commit or Rollback
  if (m_inTransaction) {
    m_lock.unlock();
    return SQLITE_MISUSE;
  }
  DbParamStream none;
  int rc = ExecSql("BEGIN IMMEDIATE", none);
  if (rc != 0) {
    m_lock.unlock();
    return rc;
  }
  m_inTransaction = true;
  m_txOwner = std::this_thread::get_id();
  return 0;
}

int CDB::EndTransaction(const char* sql) {
  // Only the thread that began the transaction may end it. Taking the lock first
  // makes every other thread wait here until that happens.
  std::unique_lock<std::recursive_mutex> lock(m_lock);
  if (!m_inTransaction || m_txOwner != std::this_thread::get_id()) return SQLITE_MISUSE;
  DbParamStream none;
  int rc = ExecSql(sql, none);
  if (rc != 0 && m_db != nullptr && sqlite3_get_autocommit(m_db) == 0) {
    ExecSql("ROLLBACK", none);  // a commit that failed must not leave the transaction open
  }
  m_inTransaction = false;
  m_txOwner = std::thread::id();
  m_lock.unlock();  // the hold taken by BeginTransaction
  return rc;
}

int CDB::Commit() { return EndTransaction("COMMIT"); }

int CDB::Rollback() { return EndTransaction("ROLLBACK"); }
