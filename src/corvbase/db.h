// The agent's SQLite database. Values only ever reach a statement as bound
// parameters: a DbParamStream fills the "?" marks in order; never paste values
// into the statement text. One connection, used by one thread at a time (calls
// from several threads are serialised), with a busy timeout for other processes.
//
// Results: 0, or the SQLite result code of the failure (-1 when no database is open).
#ifndef CORVBASE_DB_H_
#define CORVBASE_DB_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;

// One parameter value. Integers are stored as SQLite's signed 64-bit integers; an
// unsigned 64-bit value above INT64_MAX keeps its bits and reads back as a negative
// number (strtoull, or a cast of atoll, gives the value again).
class DbParam {
 public:
  enum Type { kInt32, kUInt32, kInt64, kUInt64, kText };

  DbParam(int32_t v) : m_type(kInt32), m_int(v) {}
  DbParam(uint32_t v) : m_type(kUInt32), m_int(v) {}
  DbParam(long v) : m_type(kInt64), m_int(v) {}
  DbParam(long long v) : m_type(kInt64), m_int(v) {}
  DbParam(unsigned long v) : m_type(kUInt64), m_uint(v) {}
  DbParam(unsigned long long v) : m_type(kUInt64), m_uint(v) {}
  DbParam(const std::string& v) : m_type(kText), m_text(v) {}
  DbParam(const char* v) : m_type(kText), m_text(v != nullptr ? v : "") {}

  Type GetType() const { return m_type; }
  int64_t GetInt() const { return m_int; }
  uint64_t GetUInt() const { return m_uint; }
  const std::string& GetText() const { return m_text; }

 private:
  Type m_type;
  int64_t m_int = 0;
  uint64_t m_uint = 0;
  std::string m_text;
};

// The parameters of one statement, in the order of its "?" marks.
class DbParamStream {
 public:
  DbParamStream& operator<<(const DbParam& param) {
    m_params.push_back(param);
    return *this;
  }
  void Clear() { m_params.clear(); }
  size_t Size() const { return m_params.size(); }
  const std::vector<DbParam>& Params() const { return m_params; }

 private:
  std::vector<DbParam> m_params;
};

// The cells of a query result as text (NULL as ""), row by row.
class DBReader {
 public:
  // Next cell in row order; "" once every cell has been read.
  DBReader& operator>>(std::string& cell);
  // The cell at (row, col), counted from 0; "" outside the result.
  const std::string& GetCell(int row, int col) const;
  int GetRowCount() const { return m_rows; }
  int GetColCount() const { return m_cols; }
  // True once every cell has been read with >>.
  bool AtEnd() const { return m_next >= m_cells.size(); }
  void Clear();

 private:
  friend class CDB;
  std::vector<std::string> m_cells;
  size_t m_next = 0;
  int m_rows = 0;
  int m_cols = 0;
};

class CDB {
 public:
  // The agent's database: R/db/corvagent.db of the installation root (CPath). It is
  // opened by InitCommonModules, or on first use by a program that did not call it.
  static CDB m_Instance;
  static CDB& GetInstance() { return m_Instance; }

  CDB();
  ~CDB();
  CDB(const CDB&) = delete;
  CDB& operator=(const CDB&) = delete;

  // Opens (creating it owner-only) the database file. The file and its folder are
  // refused when either is a symbolic link; links in the folders above are followed
  // (a root reached through a link). An open database is closed first.
  int Open(const std::string& path);
  void Close();
  bool IsOpen() const;

  // Runs one statement (rows it returns are dropped).
  int ExecSql(const std::string& sql, const DbParamStream& params);
  // Runs one query; reader receives every cell, rowCount and colCount its size.
  int QueryTable(const std::string& sql, const DbParamStream& params, DBReader& reader, int& rowCount,
                 int& colCount);

  // A transaction: from Begin to Commit or Rollback the calling thread has the
  // database to itself (other threads' statements wait). Transactions do not nest.
  int BeginTransaction();
  int Commit();
  int Rollback();

 private:
  int EnsureOpenLocked();
  int PrepareLocked(const std::string& sql, const DbParamStream& params, struct sqlite3_stmt** stmt);
  int EndTransaction(const char* sql);

  mutable std::recursive_mutex m_lock;  // one statement at a time; held across a transaction
  sqlite3* m_db = nullptr;
  std::string m_path;
  bool m_inTransaction = false;
  std::thread::id m_txOwner;
};

#endif  // CORVBASE_DB_H_
