/*
 * Loads an smb.conf as a list of typed lines, edits that list and turns it back into text, so
 * comments and line order are kept. Read appends one entry for each line; the lookups and edits
 * walk the list and take the last header passed as the current section. Edits stay in memory until
 * Write. Backup and Restore pass a file through the same Read and Write. The methods do not take
 * the lock from LockSmbConf, so a caller that reads, edits and writes has to hold it across all
 * three steps to keep another thread's edit from being lost.
 */
#include "dto/samba/samba.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/file/file.h"
#include "platform/io/io.h"
#include "platform/strings/strings.h"

namespace nuvaro::samba {

namespace {

// A line this long or longer (line end excluded, a "\r" before it counted)
// stops a read, as the usual line scanners do.
constexpr size_t kMaxLine = 64 * 1024;

std::string indentOf(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) i++;
  return std::string(line.substr(0, i));
}

// Sorts by the trimmed text but keeps the raw line in Content. The comment test comes before the
// search for "=", so "#a = b" stays a comment.
ConfLine parseLine(std::string line) {
  ConfLine l;
  l.Indent = indentOf(line);
  std::string_view t = strings::TrimSpace(line);
  if (t.empty()) {
    l.Type = LineEmpty;
  } else if (t.front() == '#' || t.front() == ';') {
    l.Type = LineComment;
  } else if (t.front() == '[' && t.back() == ']' && t.size() >= 2) {
    l.Type = LineSection;
    l.Section = std::string(t.substr(1, t.size() - 2));
  } else if (size_t eq = t.find('='); eq == std::string_view::npos) {
    // Text with no "=" is kept as a comment so that Text() writes it back unchanged.
    l.Type = LineComment;
  } else {
    // Splits at the first "=" only: "path = /a=b" gives the key "path" and the value "/a=b".
    l.Type = LineKeyValue;
    l.Key = std::string(strings::TrimSpace(t.substr(0, eq)));
    l.Value = std::string(strings::TrimSpace(t.substr(eq + 1)));
  }
  // Moved last, because t is a view into line.
  l.Content = std::move(line);
  return l;
}

// The length 3 is explicit because the set includes a NUL, at which a plain C string would end.
bool hasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

}  // namespace

Conf NewConf() { return Conf{}; }

// Adds to Lines without clearing it, and lines parsed before an error stay there, so start from an
// empty Conf for a plain load.
Result<void> Conf::Read(const std::string& path) {
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return Wrap(SysError("open", path), "failed to open smb.conf: {}");

  std::string buf;  // bytes read but not yet taken as lines
  char chunk[16384];
  bool eof = false;
  while (!eof) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Wrap(SysError("read", path), "error reading smb.conf: {}");
    }
    if (n == 0) {
      eof = true;
    } else {
      buf.append(chunk, static_cast<size_t>(n));
    }
    // start is the first byte not yet taken as a line. Taken bytes are erased once per chunk, and
    // an unfinished line waits in buf for the next one.
    size_t start = 0;
    for (;;) {
      size_t nl = buf.find('\n', start);
      if (nl == std::string::npos) break;
      if (nl - start >= kMaxLine) {
        buf.erase(0, start);
        return Err("error reading smb.conf: token too long");
      }
      size_t end = nl;
      // Drops one "\r", so a file with CRLF line ends is written back with "\n" alone.
      if (end > start && buf[end - 1] == '\r') end--;
      Lines.push_back(parseLine(buf.substr(start, end - start)));
      start = nl + 1;
    }
    buf.erase(0, start);
    // What is left has no line end yet; stopping here keeps one endless line from filling memory.
    if (buf.size() >= kMaxLine) return Err("error reading smb.conf: token too long");
  }
  // A last line without a line end. A file that ends in "\n" leaves buf empty and gains no extra
  // blank line.
  if (!buf.empty()) {
    if (buf.back() == '\r') buf.pop_back();
    Lines.push_back(parseLine(std::move(buf)));
  }
  return {};
}

// Rebuilds lines from their fields, so spacing is evened out: "\tpath=/srv" becomes "\tpath =
// /srv", and a blank line loses its spaces. Comments come from Content, which already holds their
// indent.
std::string Conf::Text() const {
  std::string out;
  for (const auto& l : Lines) {
    switch (l.Type) {
      case LineEmpty:
        break;
      case LineComment:
        out += l.Content;
        break;
      case LineSection:
        out += l.Indent;
        out += '[';
        out += l.Section;
        out += ']';
        break;
      case LineKeyValue:
        out += l.Indent;
        out += l.Key;
        out += " = ";
        out += l.Value;
        break;
      default:
        continue;  // an unknown kind writes nothing, not even the line end
    }
    out += '\n';
  }
  return out;
}

Result<void> Conf::Write(const std::string& path) const {
  auto r = file::WriteFileAtomic(path, Text());
  if (!r) return Wrap(r.error(), "failed to create smb.conf: {}");
  return {};
}

Result<void> Conf::SetValue(std::string_view section, std::string_view key, std::string_view value) {
  return setValueInternal(section, key, value, false);
}

Result<void> Conf::SetValueWithEmptyLine(std::string_view section, std::string_view key, std::string_view value) {
  return setValueInternal(section, key, value, true);
}

// Changes the first matching key, or adds one right below the section's first header. All checks
// come before the first change, so a refused call leaves Lines as it was. A line break in a name
// or value would turn one entry into several lines of the file.
Result<void> Conf::setValueInternal(std::string_view section, std::string_view key, std::string_view value,
                                    bool withEmptyLine) {
  if (hasLineBreak(section) || section.find(']') != section.npos) {
    return Err(ErrKind::Invalid, "invalid smb.conf section name");
  }
  if (hasLineBreak(key)) return Err(ErrKind::Invalid, "invalid smb.conf key");
  if (hasLineBreak(value)) return Err(ErrKind::Invalid, "invalid smb.conf value");
  // Samba carries a line that ends in a backslash on into the next one.
  if (std::string_view t = strings::TrimSpace(value); !t.empty() && t.back() == '\\') {
    return Err(ErrKind::Invalid, "invalid smb.conf value");
  }

  // Adding the missing header at the end ensures that the insert loop below finds a place for the
  // key.
  if (!HasSection(section)) {
    ConfLine h;
    h.Type = LineSection;
    h.Section = std::string(section);
    Lines.push_back(std::move(h));
  }

  std::string_view cur;
  for (size_t i = 0; i < Lines.size(); i++) {
    auto& l = Lines[i];
    if (l.Type == LineSection) {
      cur = l.Section;
      continue;
    }
    if (l.Type != LineKeyValue || cur != section || l.Key != key) continue;
    l.Value = std::string(value);
    // No line is inserted when the key is on the last line or a blank line already follows.
    if (withEmptyLine && i + 1 < Lines.size() && Lines[i + 1].Type != LineEmpty) {
      // The insert invalidates l and cur, which refer into Lines; the function returns before
      // either is used again.
      Lines.insert(Lines.begin() + static_cast<ptrdiff_t>(i + 1), ConfLine{});
    }
    return {};
  }

  for (size_t i = 0; i < Lines.size(); i++) {
    if (Lines[i].Type != LineSection || Lines[i].Section != section) continue;
    ConfLine kv;
    kv.Type = LineKeyValue;
    kv.Key = std::string(key);
    kv.Value = std::string(value);
    kv.Indent = "\t";
    auto at = Lines.insert(Lines.begin() + static_cast<ptrdiff_t>(i + 1), std::move(kv));
    // Uses the iterator that insert returned, since older ones are no longer valid.
    if (withEmptyLine) Lines.insert(at + 1, ConfLine{});
    break;
  }
  return {};
}

// Removes every match, including repeated keys and repeated sections, while SetValue changes only
// the first.
void Conf::DeleteValue(std::string_view section, std::string_view key) {
  // A copy and not a view, because the header's string is moved into kept while cur is still
  // needed.
  std::string cur;
  std::vector<ConfLine> kept;
  kept.reserve(Lines.size());
  for (auto& l : Lines) {
    if (l.Type == LineSection) cur = l.Section;
    if (l.Type == LineKeyValue && cur == section && l.Key == key) continue;
    kept.push_back(std::move(l));
  }
  Lines = std::move(kept);
}

bool Conf::DeleteSection(std::string_view section) {
  bool inside = false, removed = false;
  std::vector<ConfLine> kept;
  kept.reserve(Lines.size());
  for (auto& l : Lines) {
    // Switched only at headers, so comments and blank lines up to the next header go with the
    // section. Repeated sections of that name are all removed.
    if (l.Type == LineSection) inside = l.Section == section;
    if (inside) {
      removed = true;
      continue;
    }
    kept.push_back(std::move(l));
  }
  Lines = std::move(kept);
  return removed;
}

bool Conf::HasSection(std::string_view section) const {
  for (const auto& l : Lines) {
    if (l.Type == LineSection && l.Section == section) return true;
  }
  return false;
}

// Returns the first match, the same one SetValue would change. nullptr means no such key, while
// "key =" gives a pointer to an empty string. The pointer is good only until Lines changes.
const std::string* Conf::Value(std::string_view section, std::string_view key) const {
  std::string_view cur;
  for (const auto& l : Lines) {
    if (l.Type == LineSection) cur = l.Section;
    if (l.Type == LineKeyValue && cur == section && l.Key == key) return &l.Value;
  }
  return nullptr;
}

namespace {

// The copy is the text rebuilt by Conf, not the same bytes: "a=1" arrives as "a = 1". A failed
// read returns before Write, leaving the target untouched.
Result<void> copyThrough(const std::string& from, const std::string& to, std::string_view missing,
                         std::string_view readFail) {
  struct stat st;
  // Only a missing file is answered here; other stat errors are left for Read to report when it
  // opens the file.
  if (::stat(from.c_str(), &st) != 0 && errno == ENOENT) {
    return Errf(ErrKind::NotExist, "{} {}", missing, from);
  }
  Conf c;
  if (auto r = c.Read(from); !r) return Wrap(r.error(), "{} {}", readFail);
  return c.Write(to);
}

}  // namespace

Result<void> Backup(const std::string& source, const std::string& backup) {
  return copyThrough(source, backup, "confPath does not exist at", "fail to read confPath:");
}

Result<void> Restore(const std::string& backup, const std::string& target) {
  return copyThrough(backup, target, "backup file does not exist at", "fail to read backup file:");
}

namespace {

std::mutex g_confMu;  // LockSmbConf
// Separate from g_confMu so that a thread holding the LockSmbConf lock can still call SmbConfPath.
std::mutex g_pathMu;  // the path below
std::string& smbConfPath() {
  static auto* p = new std::string("/etc/samba/smb.conf");  // never destroyed: read by any thread
  return *p;
}

}  // namespace

std::string SmbConfPath() {
  // The copy is made under the lock, so a path change in another thread cannot disturb it.
  std::lock_guard lk(g_pathMu);
  return smbConfPath();
}

void TEST_SetSmbConfPath(std::string path) {
  std::lock_guard lk(g_pathMu);
  smbConfPath() = std::move(path);
}

// The caller must keep the returned object, as dropping it unlocks at once. The mutex is not
// recursive, so a thread that holds it must not call this again.
std::unique_lock<std::mutex> LockSmbConf() { return std::unique_lock(g_confMu); }

}  // namespace nuvaro::samba
