// The configuration file agent_cfg.xml, shared by every program of the product.
//
// Layout: a root element (<Config>), one child element per section, one child
// element per key holding the value as text; a subsection is an element inside
// its section holding key elements:
//   <Config>
//     <System><port>8091</port><name>admin</name></System>
//     <Monitor><nginx><ssl_key_password>...</ssl_key_password></nginx></Monitor>
//   </Config>
// Readers see changes another process made: the file is read again whenever it
// changed on disk. Every write replaces the file atomically and owner-only (0600)
// under an advisory lock on its folder, after taking in what others wrote; so a
// write never loses another process's change and never leaves a half file.
#ifndef CORVBASE_CONFIG_PARSER_H_
#define CORVBASE_CONFIG_PARSER_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
}

class CConfigXmlParser {
 public:
  // The process-wide parser (corvagent, corvcli, corvshift and libcorvguard share it).
  static CConfigXmlParser& GetInstance();

  // A parser of its own (tests, or a second file); most code uses GetInstance.
  CConfigXmlParser();
  ~CConfigXmlParser();
  CConfigXmlParser(const CConfigXmlParser&) = delete;
  CConfigXmlParser& operator=(const CConfigXmlParser&) = delete;

  // Loads the file. 0, or -1 when it cannot be read or is not XML (the parser then
  // stays as it was); the error line names the file and why (the system's error,
  // or the XML error and its line).
  int Init(const std::string& path);
  std::string GetFilePath() const;

  // 0 with value set when the key exists; -1 when the section, subsection or key is
  // missing (value unchanged).
  int GetValueString(const std::string& section, const std::string& key, std::string& value);
  int GetValueString(const std::string& section, const std::string& subsection, const std::string& key,
                     std::string& value);
  // 0 with value set when the key holds a decimal 32-bit number (blanks around it
  // allowed); -1 when it is missing or unreadable, and value keeps the caller's default.
  int GetValueInt32(const std::string& section, const std::string& key, int32_t& value);
  int GetValueInt32(const std::string& section, const std::string& subsection, const std::string& key,
                    int32_t& value);

  // Writes the value into the file at once, creating the section, subsection and key
  // when missing. 0 or -1 (a failed write leaves file and parser as they were). placed,
  // when given, tells whether the file holds the new value: true on success, and on
  // a failure after the file was replaced (only its folder's flush failed; the
  // parser then holds the new value too).
  int SetValue(const std::string& section, const std::string& key, const std::string& value);
  int SetValue(const std::string& section, const std::string& subsection, const std::string& key,
               const std::string& value, bool* placed = nullptr);
  // Writes several keys of one section in one replacement of the file: all or none.
  int SetValues(const std::string& section, const std::vector<std::pair<std::string, std::string>>& values);
  // Create's answer when a file exists at path already.
  static constexpr int kFileExists = 1;
  // Creates the file at path (owner-only, in one atomic write) holding these keys of
  // one section, and loads it as Init does. Whether a file exists is decided under
  // the folder's lock that the write takes, so of two creators of one path exactly
  // one succeeds. beforeWrite, when given, runs under that lock once the path is
  // known to be free, before the file is written: the file appears (by one rename)
  // only after it answered 0. 0; kFileExists (the file left as it is); or -1 when
  // the folder cannot be locked or checked, beforeWrite answered nonzero or the
  // write failed: the parser is as it was and no file of this call is left at path.
  int Create(const std::string& path, const std::string& section,
             const std::vector<std::pair<std::string, std::string>>& values,
             const std::function<int()>& beforeWrite = nullptr);

 private:
  struct FileStamp {
    uint64_t dev = 0;
    uint64_t ino = 0;
    int64_t size = -1;
    int64_t sec = 0;
    int64_t nsec = 0;
    bool operator==(const FileStamp& o) const {
      return dev == o.dev && ino == o.ino && size == o.size && sec == o.sec && nsec == o.nsec;
    }
  };

  void RefreshLocked();
  int LookupLocked(const std::string& section, const std::string* subsection, const std::string& key,
                   std::string& value);
  // Takes the folder's lock and writes (WriteHeld).
  int WriteLocked(const std::string& section, const std::string* subsection,
                  const std::vector<std::pair<std::string, std::string>>& values, bool* placed = nullptr);
  // Writes the values into what is on disk now; the caller holds m_lock and the folder's lock.
  int WriteHeld(const std::string& section, const std::string* subsection,
                const std::vector<std::pair<std::string, std::string>>& values, bool* placed = nullptr);
  // why, when given, gets the reason of a failure.
  static int LoadDocument(const std::string& path, tinyxml2::XMLDocument*& doc, FileStamp& stamp, std::string* why);

  std::string m_path;                 // the configuration file; "" before Init
  mutable std::mutex m_lock;          // guards every member
  tinyxml2::XMLDocument* m_doc;       // owned; the content last read or written
  FileStamp m_loaded;                 // the file m_doc came from
  FileStamp m_failed;                 // a version of the file that did not parse
};

// The nginx private-key password is stored encrypted in two places: the
// configuration and nginx's key-password file (bin/nginx/conf/pkt_en.dat).
//
// Reads the stored nginx private-key password (an encrypted string) from
// "Monitor"/"nginx"/"ssl_key_password" of the process-wide configuration.
// Answers true on FAILURE (missing or empty), false when cipher was set.
bool GetNginxSSLKey(std::string& cipher);
// Stores cipher there. 0 or -1; placed as CConfigXmlParser::SetValue's.
int SetNginxSSLKey(const std::string& cipher, bool* placed = nullptr);
// Replaces a key-password file (pkt_en.dat, or the CA's conf/cakey) at path with
// cipher as its only line, owner-only from the moment it exists and atomically.
// 0 or -1 (errno set).
int WriteKeyPasswordFile(const std::string& path, const std::string& cipher);

#endif  // CORVBASE_CONFIG_PARSER_H_
