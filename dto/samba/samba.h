#pragma once
// The Samba configuration as an ordered list of classified lines, so that
// single keys can change while comments, other sections and the order stay.
//
// No Samba syntax beyond lines: no continuation lines, no case or blank
// folding of keys, no includes. A change is a read of the whole file into a
// new Conf, changes in memory and a write of the whole file, taken under
// LockSmbConf() when the file is the Samba configuration.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"

namespace nuvaro::samba {

enum LineType : int {
  LineEmpty = 0,     // empty, or only white space
  LineComment = 1,   // "#" or ";" first, or anything else that is no header or key line; kept verbatim
  LineSection = 2,   // a name in square brackets
  LineKeyValue = 3,  // key "=" value
};

struct ConfLine {
  LineType Type = LineEmpty;
  std::string Content;  // the line as read, without its line end; empty for lines made in memory
  std::string Section;  // LineSection: the text between the brackets, not trimmed
  std::string Key;      // LineKeyValue: the text before the first "=", trimmed
  std::string Value;    // LineKeyValue: the text after the first "=", trimmed
  std::string Indent;   // leading blanks and tabs as read; one tab for key lines made in memory

  bool operator==(const ConfLine&) const = default;
};

// Lines belong to the section of the nearest header above them; lines above
// the first header belong to the section with the empty name. Names and keys
// compare exactly. A Conf belongs to the one caller that made it.
class Conf {
 public:
  std::vector<ConfLine> Lines;

  // Appends the file's lines. Lines end at "\n"; one "\r" before it (or at
  // the end of a last line without "\n") is dropped. A line of 65536 bytes or
  // more stops the read; the lines before it stay. Errors: "failed to open
  // smb.conf: %v", "error reading smb.conf: %v".
  Result<void> Read(const std::string& path);

  // Replaces the file with the lines in normalised form (key lines as indent,
  // key, " = ", value; empty lines without blanks; headers as indent and the
  // bracketed name): written to a temporary file beside it, synced and
  // renamed over it, keeping the file's mode and owner (0644 for a new file).
  // Error: "failed to create smb.conf: %v".
  Result<void> Write(const std::string& path) const;

  // The normalised text Write would store.
  std::string Text() const;

  // Sets key in section: an existing key line keeps its place and gets the
  // value; a missing key goes tab-indented directly below the section's first
  // header, which is appended at the end when the section is missing. Keys
  // and values holding CR, LF or NUL, values ending in a backslash (Samba
  // continues such a line) and section names holding "]", CR, LF or NUL are
  // refused (kind Invalid) and change nothing: they would add lines.
  Result<void> SetValue(std::string_view section, std::string_view key, std::string_view value);
  // SetValue, and an empty line after the key line: below a new key, or
  // after an existing one unless an empty line already follows or it is the
  // last line.
  Result<void> SetValueWithEmptyLine(std::string_view section, std::string_view key, std::string_view value);

  // Removes every line of key in section; nothing when there is none.
  void DeleteValue(std::string_view section, std::string_view key);

  // Removes every section of that name: each header and the lines below it
  // up to the next header. Whether anything was removed.
  bool DeleteSection(std::string_view section);

  // Whether a header of that name exists.
  bool HasSection(std::string_view section) const;
  // The value of the first line of key in section, or nullptr.
  const std::string* Value(std::string_view section, std::string_view key) const;

 private:
  Result<void> setValueInternal(std::string_view section, std::string_view key, std::string_view value,
                                bool withEmptyLine);
};

Conf NewConf();

// Copies source to backup through the line model. Errors: "confPath does not
// exist at %s", "fail to read confPath: %v", Write's.
Result<void> Backup(const std::string& source, const std::string& backup);
// Copies backup to target through the line model. Errors: "backup file does
// not exist at %s", "fail to read backup file: %v", Write's.
Result<void> Restore(const std::string& backup, const std::string& target);

// The Samba configuration file; tests point it elsewhere.
std::string SmbConfPath();
void TEST_SetSmbConfPath(std::string path);

// Serialises every read-change-write of the Samba configuration file in this
// process (shared folders and the directory join both edit it).
[[nodiscard]] std::unique_lock<std::mutex> LockSmbConf();

}  // namespace nuvaro::samba
