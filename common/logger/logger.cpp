#include "common/logger/logger.h"

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>

#include "common/logger/rotate_writer.h"
#include "platform/io/io.h"

namespace nuvaro::logger {

struct Core {
  Core(uint64_t id_, Clock clock_, bool toStdout_, std::string path, std::chrono::nanoseconds maxAge)
      : id(id_), clock(clock_), toStdout(toStdout_), writer(std::move(path), maxAge) {}

  std::atomic<int32_t> level{InfoLevel};
  const uint64_t id;  // tells this logger's lines apart in the per-thread time cache
  const Clock clock;
  const bool toStdout;
  RotateWriter writer;
};

namespace {

std::atomic<uint64_t> nextCoreId{1};

// One lock for every write to standard output, so lines never interleave.
std::mutex& stdoutMu() {
  static auto* mu = new std::mutex;  // never destroyed: threads may log during exit
  return *mu;
}

constexpr std::string_view levelName(Level l) {
  switch (l) {
    case DebugLevel:
      return "debug";
    case InfoLevel:
      return "info";
    case WarnLevel:
      return "warn";
    case ErrorLevel:
      return "error";
    case DPanicLevel:
      return "dpanic";
    case PanicLevel:
      return "panic";
    case FatalLevel:
      return "fatal";
  }
  return "info";
}

// The local time text changes its date, hour, minute and second at most once a
// second; each thread keeps the last one so localtime runs once per second.
struct TimeCache {
  uint64_t core = 0;
  int64_t sec = 0;
  char head[20];  // "2025-08-19T15:04:05"
  char zone[6];   // "+0900" or "Z"
  uint8_t zoneLen = 0;
};
thread_local TimeCache tcache;

void appendTime(fmt::memory_buffer& b, const Core& c, std::chrono::system_clock::time_point now) {
  auto secs = std::chrono::floor<std::chrono::seconds>(now);
  int64_t sec = secs.time_since_epoch().count();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  TimeCache& tc = tcache;
  if (tc.core != c.id || tc.sec != sec) {
    time_t t = static_cast<time_t>(sec);
    struct tm tm;
    localtime_r(&t, &tm);
    fmt::format_to_n(tc.head, sizeof tc.head, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    long off = tm.tm_gmtoff / 60;
    if (off == 0) {
      tc.zone[0] = 'Z';
      tc.zoneLen = 1;
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      fmt::format_to_n(tc.zone, sizeof tc.zone, "{}{:02}{:02}", sign, off / 60, off % 60);
      tc.zoneLen = 5;
    }
    tc.core = c.id;
    tc.sec = sec;
  }
  b.append(tc.head, tc.head + 19);
  char frac[4] = {'.', static_cast<char>('0' + ms / 100), static_cast<char>('0' + ms / 10 % 10),
                  static_cast<char>('0' + ms % 10)};
  b.append(frac, frac + 4);
  b.append(tc.zone, tc.zone + tc.zoneLen);
}

// The source file as its parent folder and name: "db/db.cpp".
std::string_view callerFile(std::string_view path) {
  auto last = path.rfind('/');
  if (last == std::string_view::npos || last == 0) return path;
  auto prev = path.rfind('/', last - 1);
  return prev == std::string_view::npos ? path : path.substr(prev + 1);
}

void appendHead(fmt::memory_buffer& b, const Core& c, std::chrono::system_clock::time_point now, Level l,
                const std::source_location& loc) {
  appendTime(b, c, now);
  b.push_back('\t');
  auto name = levelName(l);
  b.append(name.data(), name.data() + name.size());
  b.push_back('\t');
  auto file = callerFile(loc.file_name());
  b.append(file.data(), file.data() + file.size());
  fmt::format_to(fmt::appender(b), ":{}\t", loc.line());
}

// A JSON string: quotes, backslashes and control characters escaped, bytes
// that are not UTF-8 written as U+FFFD, everything else as it is.
void appendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += fmt::format("\\u{:04x}", c);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Length and validity of one UTF-8 sequence.
    size_t n = 0;
    uint32_t cp = 0;
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2, cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3, cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4, cp = c & 0x07;
    }
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (ok &&
        ((n == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)))) {
      ok = false;
    }
    if (ok) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\\ufffd";
      ++i;
    }
  }
  out.push_back('"');
}

// Adds one "key": value pair to a rendered JSON object (or starts one).
void addField(std::string& obj, std::string_view key, std::string_view renderedValue) {
  if (obj.empty()) {
    obj.push_back('{');
  } else {
    obj.pop_back();  // the closing brace
    obj += ", ";
  }
  appendJSONString(obj, key);
  obj += ": ";
  obj += renderedValue;
  obj += "}";
}

// Makes a path absolute against the working directory and cleans it the way
// file paths are cleaned everywhere else ("a/./b/../c" -> "a/c"); empty when
// the working directory cannot be read.
std::string absPath(std::string_view p) {
  std::string full;
  if (p.empty() || p.front() != '/') {
    std::vector<char> buf(4096);
    if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
    full = buf.data();
    full += "/";
  }
  full += p;
  std::vector<std::string_view> parts;
  std::string_view rest(full);
  while (!rest.empty()) {
    auto i = rest.find('/');
    auto part = rest.substr(0, i);
    rest = i == std::string_view::npos ? std::string_view{} : rest.substr(i + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string out;
  for (auto part : parts) {
    out += "/";
    out += part;
  }
  return out.empty() ? "/" : out;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Control characters in the message from `from` on become visible escapes
// (\n, \r, \t, \xHH): a name carrying a newline or a tab can neither end
// the line nor fake a field or another line.
void escapeControls(fmt::memory_buffer& b, size_t from) {
  size_t i = from;
  while (i < b.size() && !isControl(static_cast<unsigned char>(b[i]))) ++i;
  if (i == b.size()) return;
  std::string rest(b.data() + i, b.size() - i);
  b.resize(i);
  for (char ch : rest) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isControl(c)) {
      b.push_back(ch);
      continue;
    }
    switch (c) {
      case '\n':
        b.append(std::string_view("\\n"));
        break;
      case '\r':
        b.append(std::string_view("\\r"));
        break;
      case '\t':
        b.append(std::string_view("\\t"));
        break;
      default:
        fmt::format_to(fmt::appender(b), "\\x{:02x}", c);
        break;
    }
  }
}

// Builds one line in one buffer and hands it to the outputs.
template <class AppendMsg>
void writeLine(Core& c, const std::string& fields, Level l, const std::source_location& loc, AppendMsg&& appendMsg) {
  auto now = c.clock();
  fmt::memory_buffer b;
  appendHead(b, c, now, l, loc);
  const size_t msgStart = b.size();
  appendMsg(b);
  escapeControls(b, msgStart);
  if (!fields.empty()) {
    b.push_back('\t');
    b.append(fields.data(), fields.data() + fields.size());
  }
  b.push_back('\n');
  std::string_view line(b.data(), b.size());
  if (auto r = c.writer.Write(line, now); !r) {
    // A failed write stays with the logger: reported here, tried again next line.
    std::string err = fmt::format("{} write error: {}\n", line.substr(0, line.find('\t')), r.error().msg);
    io::WriteAllRaw(STDERR_FILENO, err.data(), err.size());
  }
  if (c.toStdout) {
    std::lock_guard lk(stdoutMu());
    io::WriteAllRaw(STDOUT_FILENO, line.data(), line.size());
  }
}

}  // namespace

void Log::write(Level l, std::string_view msg, const std::source_location& loc) const {
  writeLine(*core_, fields_, l, loc, [&](fmt::memory_buffer& b) { b.append(msg.data(), msg.data() + msg.size()); });
}

void Log::writef(Level l, fmt::string_view f, fmt::format_args args, const std::source_location& loc) const {
  writeLine(*core_, fields_, l, loc, [&](fmt::memory_buffer& b) { fmt::vformat_to(fmt::appender(b), f, args); });
}

void Log::Panic(MsgLoc m) const {
  if (Enabled(PanicLevel)) write(PanicLevel, m.msg, m.loc);
  throw logger::Panic(std::string(m.msg));
}

void Log::Fatal(MsgLoc m) const {
  if (Enabled(FatalLevel)) write(FatalLevel, m.msg, m.loc);
  Sync();
  std::_Exit(1);
}

void Log::SetLevel(std::string_view name) const {
  if (atom_ == nullptr) return;
  Level l = InfoLevel;
  if (name == "debug") {
    l = DebugLevel;
  } else if (name == "warn") {
    l = WarnLevel;
  } else if (name == "error") {
    l = ErrorLevel;
  } else if (name == "panic") {
    l = PanicLevel;
  }
  atom_->store(l, std::memory_order_relaxed);
}

Level Log::GetLevel() const noexcept {
  return atom_ == nullptr ? InfoLevel : static_cast<Level>(atom_->load(std::memory_order_relaxed));
}

SessLog Log::NewSessLog(std::string sid, bool withTid) const {
  SessLog s;
  s.core_ = core_;
  s.atom_ = atom_;
  s.fields_ = fields_;
  if (withTid) {
    // Every request makes a session logger: ask the kernel once per thread.
    thread_local const int64_t tid = static_cast<int64_t>(::gettid());
    addField(s.fields_, "tid", fmt::format("{}", tid));
  }
  std::string v;
  appendJSONString(v, sid);
  addField(s.fields_, "sid", v);
  s.SID = std::move(sid);
  return s;
}

void Log::printStdout(std::string_view text) {
  std::lock_guard lk(stdoutMu());
  io::WriteAllRaw(STDOUT_FILENO, text.data(), text.size());
}

void Log::Sync() const {
  if (core_) (void)core_->writer.Sync();
}

Result<Log> NewLog(const config::LogCfg* cfg, bool toStdout, int /*callerSkip*/, bool withPid, Clock clock) {
  if (cfg == nullptr) return Err("log cfg is nil");
  std::string path = absPath(cfg->Path);
  if (path.empty() || path == "/") {
    return Errf("fail to create new rotatelog, log path \"{}\" names no file", cfg->Path);
  }
  ::tzset();  // the zone in force now, also after TZ changed
  if (clock == nullptr) clock = [] { return std::chrono::system_clock::now(); };

  Log l;
  l.core_ = std::make_shared<Core>(nextCoreId.fetch_add(1), clock, toStdout, std::move(path), cfg->MaxAge);
  l.atom_ = &l.core_->level;
  if (withPid) addField(l.fields_, "pid", fmt::format("{}", ::getpid()));
  l.SetLevel(cfg->Level);
  l.Debugf("log init done, {}", cfg->Path);
  l.Sync();
  return l;
}

}  // namespace nuvaro::logger
