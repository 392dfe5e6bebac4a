/*
 * Answers HTTP requests from files on disk, either one named file or a tree below a root folder.
 * The handler from Static first asks Exists, and a false answer leaves the request to later
 * handlers; a true one leads to Serve, after which the chain is aborted. Serve opens the target
 * relative to the root descriptor held by FileSystem, then redirects, sends a file, sends
 * index.html or builds a listing. Regular files from both Serve and ServeFile end in serveContent,
 * which handles dates, ranges and content type. Failed system calls mostly reach the client
 * through codeOf and httpError.
 */
#include "platform/http/static.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/http/range.h"
#include "platform/http/util.h"
#include "platform/io/beneath.h"
#include "platform/io/io.h"
#include "platform/path/path.h"
#include "platform/strings/strings.h"

namespace nuvaro::http {

namespace {

namespace bhttp = boost::beast::http;

// Headers that described a file must go before the error is sent: a leftover Content-Length, for
// instance, would not match the short text written here. A code other than 404 or 403 gets the 500
// text, so a new code needs its own branch.
void httpError(Context& c, int code) {
  auto& h = c.Writer().Header();
  h.erase(bhttp::field::content_length);
  h.erase(bhttp::field::last_modified);
  h.erase(bhttp::field::accept_ranges);
  h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  h.set("X-Content-Type-Options", "nosniff");
  c.Writer().WriteHeader(code);
  const char* text = code == 404   ? "404 page not found\n"
                     : code == 403 ? "403 Forbidden\n"
                                   : "500 Internal Server Error\n";
  (void)c.Writer().Write(text);
}

// Maps errno to a status. Paths that lead nowhere or out of the root look alike to the client
// (404), missing permission gives 403, and the rest, such as EMFILE or EIO, counts as a server
// failure.
int codeOf(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:  // the path would leave the served folder
    case ELOOP:
    case ENAMETOOLONG:
      return 404;
    case EACCES:
    case EPERM:
      return 403;
    default:
      return 500;
  }
}

// "Location" of a redirect relative to the request, with its query.
void localRedirect(Context& c, const std::string& to) {
  // The target is escaped before the query is added, so the "?" put in here stays a separator.
  // With target "docs/" and query "a=1" the header becomes "docs/?a=1".
  std::string loc = util::PathEscape(to);
  if (!c.Req().RawQuery().empty()) {
    loc.push_back('?');
    loc.append(c.Req().RawQuery());
  }
  c.Writer().Header().set(bhttp::field::location, loc);
  c.Writer().WriteHeader(301);
  c.Writer().WriteHeaderNow();
}

// Guesses from the first 512 bytes whether a file is text. A control byte other than tab, line
// feed, carriage return, form feed or escape means binary, while bytes from 0x80 up pass, so UTF-8
// counts as text. An empty file is text; a failed read is not.
bool looksLikeText(int fd) {
  unsigned char buf[512];
  // pread leaves the file offset alone, so sniffing does not disturb later reads of the same
  // descriptor.
  ssize_t n = pread(fd, buf, sizeof buf, 0);
  if (n <= 0) return n == 0;
  for (ssize_t i = 0; i < n; ++i) {
    unsigned char ch = buf[i];
    if (ch == 0x7f || (ch < 0x20 && ch != '\t' && ch != '\n' && ch != '\r' && ch != '\f' && ch != 0x1b)) return false;
  }
  return true;
}

// Answers with the content of an open regular file.
void serveContent(Context& c, int fd, std::string_view name, const struct stat& st) {
  // The descriptor is borrowed: the caller's io::Fd closes it after this returns. st must come
  // from that same descriptor, since size and date are taken from it and not asked for again.
  auto& req = c.Req();
  auto& w = c.Writer();
  auto& h = w.Header();
  uint64_t size = static_cast<uint64_t>(st.st_size);
  // HTTP dates carry whole seconds, so the nanoseconds are left out; otherwise an unchanged file
  // could seem newer than the date the client sends back. A time of zero or less is treated as
  // unknown and not announced.
  time_t mtime = st.st_mtim.tv_sec;
  bool get_or_head = req.MethodVerb() == Verb::get || req.MethodVerb() == Verb::head;
  if (mtime > 0) h.set(bhttp::field::last_modified, util::HTTPDate(mtime));

  // If-Modified-Since counts only without If-None-Match (no entity tags
  // here, so such a request never matches).
  if (get_or_head && mtime > 0 && req.Header("If-None-Match").empty()) {
    std::string_view ims = req.Header("If-Modified-Since");
    if (!ims.empty()) {
      auto t = util::ParseHTTPDate(ims);
      if (t && mtime <= *t) {
        // A 304 has no body, so headers describing one are removed, including any set before this
        // function ran. Last-Modified stays.
        h.erase(bhttp::field::content_type);
        h.erase(bhttp::field::content_length);
        h.erase(bhttp::field::content_encoding);
        w.WriteHeader(304);
        w.WriteHeaderNow();
        return;
      }
    }
  }

  std::string_view range = req.Header("Range");
  if (!range.empty() && get_or_head) {
    std::string_view ir = req.Header("If-Range");
    if (!ir.empty()) {
      // An entity tag never matches (none are given out); a date matches
      // only the exact modification time.
      auto t = ir.front() == '"' || ir.substr(0, 2) == "W/" ? std::nullopt : util::ParseHTTPDate(ir);
      // The client holds part of another state of the file. Dropping the range sends the whole
      // file with 200, so pieces of two states are not joined.
      if (!t || *t != mtime) range = {};
    }
  } else {
    range = {};
  }

  // A type set earlier by the caller wins. Otherwise the extension decides, and the content is
  // read only when the extension is unknown.
  if (h.find(bhttp::field::content_type) == h.end()) {
    std::string_view type = MimeType(name);
    if (type.empty()) type = looksLikeText(fd) ? "text/plain; charset=utf-8" : "application/octet-stream";
    h.set(bhttp::field::content_type, boost::beast::string_view(type.data(), type.size()));
  }

  int code = 200;
  uint64_t offset = 0, length = size;
  if (!range.empty()) {
    std::vector<Range> ranges;
    auto rr = ParseRanges(range, size, &ranges);
    if (rr != RangeResult::Ok) {
      h.set(bhttp::field::content_range, fmt::format("bytes */{}", size));
      h.erase(bhttp::field::content_length);
      h.erase(bhttp::field::last_modified);
      h.set(bhttp::field::content_type, "text/plain; charset=utf-8");
      h.set("X-Content-Type-Options", "nosniff");
      w.WriteHeader(416);
      (void)w.Write(rr == RangeResult::NoOverlap ? "invalid range: failed to overlap\n" : "invalid range\n");
      return;
    }
    uint64_t sum = 0;
    for (const auto& r : ranges) sum += r.length;
    // One range is answered with it; several, or more bytes than the file
    // has, with the whole file.
    if (ranges.size() == 1 && sum <= size) {
      code = 206;
      offset = ranges[0].start;
      length = ranges[0].length;
      // Content-Range names the last byte inclusively, hence the minus one: start 100 and length
      // 100 in a 1000-byte file give "bytes 100-199/1000".
      h.set(bhttp::field::content_range, fmt::format("bytes {}-{}/{}", offset, offset + length - 1, size));
    }
  }
  h.set(bhttp::field::accept_ranges, "bytes");
  // This is the length of the part being sent, not of the file, when the answer is 206. HEAD gets
  // the same headers as GET and stops before the body.
  h.set(bhttp::field::content_length, std::to_string(length));
  w.WriteHeader(code);
  w.WriteHeaderNow();
  if (req.MethodVerb() == Verb::head || length == 0) return;
  (void)w.WriteFile(fd, offset, length);
}

// rel below dirfd, never leaving it: a link out is refused (EXDEV), as
// ".." above it is.
int openBeneath(int dirfd, const std::string& rel, int flags) {
  // A NUL would end the name early: such a path names no file here.
  if (rel.find('\0') != std::string::npos) {
    // Callers pass errno on to codeOf, so this early exit has to set it as a failed open would.
    errno = ENOENT;
    return -1;
  }
  // The kernel applies the limit while it resolves the path, so there is no gap between a check
  // and the open in which a link could be swapped. The mode is 0 because nothing is created.
  return io::OpenAt2(dirfd, rel.c_str(), flags, 0, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
}

}  // namespace

std::string_view MimeType(std::string_view name) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".mp3", "audio/mpeg"},
      {".mp4", "video/mp4"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webm", "video/webm"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
      {".zip", "application/zip"},
  };
  // The extension starts at the last dot, provided it lies in the last path element: "a.d/readme"
  // has none, and "x.tar.gz" is looked up as ".gz". An empty result means unknown and leaves the
  // choice to the caller.
  size_t slash = name.rfind('/');
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view ext = name.substr(dot);
  for (const auto& [e, t] : kTypes)
    if (strings::EqualFoldASCII(e, ext)) return t;
  return {};
}

void ServeFile(Context& c, const std::string& path) {
  // A NUL would end the name early and open another file.
  if (path.find('\0') != std::string::npos) return httpError(c, 404);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the regular-file check
  // below then turns it away with 404. The path is used as given, with links followed and no root
  // to confine it.
  io::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return httpError(c, codeOf(errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return httpError(c, codeOf(errno));
  if (!S_ISREG(st.st_mode)) return httpError(c, 404);
  serveContent(c, fd.get(), path, st);
}

// ------------------------------------------------------------- FileSystem

Result<std::shared_ptr<FileSystem>> FileSystem::Open(const std::string& root, bool listing) {
  if (root.empty()) return Err(ErrKind::Invalid, "static root is empty");
  // O_PATH gives a handle that serves as the starting point for later lookups but cannot read the
  // folder. It stays bound to this directory even if the root is renamed.
  io::Fd fd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return std::unexpected(SysError("open", root, errno));
  return std::shared_ptr<FileSystem>(new FileSystem(root, std::move(fd), listing));
}

namespace {

// The path below the root that a URL path maps to: clean("/" + p) without
// its leading "/", "." for the root itself.
std::string relOf(std::string_view url_path) {
  // The leading slash roots the path, so ".." has nothing to climb above: "a/../../b" cleans to
  // "/b" and yields "b".
  std::string p = "/";
  p.append(url_path);
  std::string clean = path::Clean(p);
  if (clean == "/") return ".";
  return clean.substr(1);
}

}  // namespace

bool FileSystem::Exists(std::string_view url_path) const {
  if (url_path.find('\0') != std::string_view::npos) return false;
  std::string rel = relOf(url_path);
  // Every request asks, and most name nothing here: one stat settles
  // those. What does not resolve at all cannot resolve inside the root
  // either; what does is checked again without leaving the root.
  struct stat quick {};
  if (fstatat(fd_.get(), rel.c_str(), &quick, 0) != 0) return false;
  // O_PATH needs no read permission on the file itself, so an unreadable file still exists here
  // and Serve then answers 403.
  int fd = openBeneath(fd_.get(), rel, O_PATH);
  if (fd < 0) return false;
  io::Fd guard(fd);
  struct stat st {};
  if (fstat(guard.get(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  // A folder counts when Serve could answer it with content: by a listing, or else by a regular
  // index.html. Otherwise the request passes to later handlers.
  if (listing_) return true;
  int idx = openBeneath(fd_.get(), rel + "/index.html", O_PATH);
  if (idx < 0) return false;
  io::Fd g2(idx);
  return fstat(g2.get(), &st) == 0 && S_ISREG(st.st_mode);
}

void FileSystem::Serve(Context& c, std::string_view url_path) const {
  std::string rel = relOf(url_path);
  // The file may have changed since Exists looked, so it is opened and checked afresh; failures
  // here become error answers.
  int lfd = openBeneath(fd_.get(), rel, O_RDONLY | O_NONBLOCK);
  if (lfd < 0) return httpError(c, codeOf(errno));
  io::Fd f(lfd);
  struct stat st {};
  if (fstat(f.get(), &st) != 0) return httpError(c, codeOf(errno));
  // relOf loses a trailing slash, so it has to be read from the URL path itself.
  bool slash = !url_path.empty() && url_path.back() == '/';
  if (S_ISREG(st.st_mode)) {
    // A file has no trailing slash: "/a/b.txt/" is sent to "../b.txt", which the client resolves
    // to "/a/b.txt".
    if (slash) return localRedirect(c, "../" + path::Base(rel));
    return serveContent(c, f.get(), rel, st);
  }
  if (!S_ISDIR(st.st_mode)) return httpError(c, 404);
  // Relative links in an index page or listing resolve against the last slash, so "/docs" is first
  // sent to "docs/". Without it, "./x" would point to "/x" instead of "/docs/x".
  if (!slash) return localRedirect(c, path::Base(rel == "." ? "/" : rel) + "/");

  int ifd = openBeneath(fd_.get(), rel + "/index.html", O_RDONLY | O_NONBLOCK);
  if (ifd >= 0) {
    io::Fd idx(ifd);
    struct stat ist {};
    if (fstat(idx.get(), &ist) == 0 && S_ISREG(ist.st_mode)) return serveContent(c, idx.get(), "index.html", ist);
  }
  if (!listing_) return httpError(c, 404);

  auto& w = c.Writer();
  // A folder's modification time changes when entries are added, removed or renamed, which is what
  // the listing shows.
  time_t mtime = st.st_mtim.tv_sec;
  std::string_view ims = c.Req().Header("If-Modified-Since");
  if (!ims.empty() && c.Req().Header("If-None-Match").empty()) {
    auto t = util::ParseHTTPDate(ims);
    if (t && mtime > 0 && mtime <= *t) {
      w.WriteHeader(304);
      w.WriteHeaderNow();
      return;
    }
  }
  // fdopendir takes over the descriptor it gets and closedir closes it. The duplicate leaves f to
  // close its own.
  int dfd = dup(f.get());
  if (dfd < 0) return httpError(c, 500);
  DIR* dir = fdopendir(dfd);
  if (!dir) {
    ::close(dfd);
    return httpError(c, 500);
  }
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(dir)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool is_dir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat es {};
      // Some file systems do not report a type, so it is asked for here. Links are not followed,
      // matching d_type: a link to a folder is listed without a slash.
      is_dir = fstatat(dirfd(dir), e->d_name, &es, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(es.st_mode);
    }
    if (is_dir) n.push_back('/');
    names.push_back(std::move(n));
  }
  // Saved before closedir, which may change errno. It tells a read error from the plain end of the
  // folder, as readdir returns null for both.
  int err = errno;
  closedir(dir);
  if (err != 0) return httpError(c, 500);
  // Sorting is by byte and includes the added slash, so "B" comes before "a", and "a.txt" before
  // the folder "a/".
  std::sort(names.begin(), names.end());
  std::string body = "<pre>\n";
  for (const auto& n : names) {
    // "./" keeps a name with a colon from reading as a URL scheme.
    body += "<a href=\"./" + util::HTMLEscape(util::PathEscape(n)) + "\">" + util::HTMLEscape(n) + "</a>\n";
  }
  body += "</pre>\n";
  if (mtime > 0) w.Header().set(bhttp::field::last_modified, util::HTTPDate(mtime));
  w.Header().set(bhttp::field::content_type, "text/html; charset=utf-8");
  w.WriteHeader(200);
  (void)w.Write(body);
}

// The handler shares ownership of the file system, so the root descriptor stays open as long as
// the handler lives. Abort follows Serve whatever it answered, errors and redirects included.
Handler Static(std::shared_ptr<const FileSystem> fs) {
  return [fs = std::move(fs)](Context& c) {
    const std::string& p = c.Req().Path();
    if (fs->Exists(p)) {
      fs->Serve(c, p);
      c.Abort();
    }
  };
}

}  // namespace nuvaro::http
