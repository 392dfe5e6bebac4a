#pragma once
// Files as HTTP answers: one file by its path (ServeFile, for downloads) and
// a folder tree served at a URL prefix (FileSystem, for the web interface).
// Both answer byte ranges (one range: 206; unsatisfiable: 416), conditional
// requests (If-Modified-Since: 304; If-Range), Last-Modified, and a
// Content-Type from the file name unless the handler set one.

#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/context.h"
#include "platform/io/io.h"

namespace nuvaro::http {

// Serves the regular file at path (links followed) as the answer to c's
// request: 200 with the bytes, or 206/304/416 as the request asks; HEAD
// gets the header alone. A missing file answers 404, an unreadable one 403
// or 500, anything that is not a regular file 404. The body goes out with
// sendfile on plain TCP.
void ServeFile(Context& c, const std::string& path);

// The MIME type for a file name by its extension; "" when unknown.
std::string_view MimeType(std::string_view name);

// A folder served as a tree of static files. A URL path p maps to
// root + clean("/" + p), the same for Exists and Serve, and a lookup never
// leaves root: ".." cannot climb out (the path is cleaned) and a symbolic
// link is followed only while it stays inside root.
class FileSystem {
 public:
  // root must be a non-empty path of an existing folder.
  static Result<std::shared_ptr<FileSystem>> Open(const std::string& root, bool listing);
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  const std::string& Root() const { return root_; }

  // Whether the decoded URL path names a file or folder below root (a
  // folder without index.html counts only with listings on).
  bool Exists(std::string_view url_path) const;

  // Answers the decoded URL path: a file; a folder with index.html that
  // page; a folder without it an HTML-escaped listing (or 404 with
  // listings off); a folder named without its trailing "/" a redirect to
  // it; anything else 404.
  void Serve(Context& c, std::string_view url_path) const;

 private:
  FileSystem(std::string root, io::Fd fd, bool listing)
      : root_(std::move(root)), fd_(std::move(fd)), listing_(listing) {}
  std::string root_;
  io::Fd fd_;  // the root folder, O_PATH
  bool listing_;
};

// Middleware that serves the request's path from fs when it exists there
// and stops the chain; otherwise the chain goes on.
Handler Static(std::shared_ptr<const FileSystem> fs);

}  // namespace nuvaro::http
