#pragma once
// One request as a handler sees it: the Request (line, headers, a body the
// handler pulls), the ResponseWriter (status, headers, body) and the Context
// that carries both through the handler chain with the path parameters and a
// per-request key-value store.

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/verb.hpp>

#include "platform/error/error.h"

namespace nuvaro::http {

using Fields = boost::beast::http::fields;
using Verb = boost::beast::http::verb;

// A pull stream: Read fills up to n bytes and answers how many; 0 means the
// stream has ended (never 0 for n > 0 otherwise).
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(void* p, size_t n) = 0;
};

// The text of the error ReadAll answers (kind ErrKind::Invalid) for a body
// beyond its limit.
inline constexpr std::string_view kBodyTooLarge = "request body too large";

namespace detail {
class Conn;
}

class Request {
 public:
  // The method as sent ("GET") and as Beast's verb (unknown for others).
  std::string_view Method() const { return method_; }
  Verb MethodVerb() const { return verb_; }
  // The request target exactly as received: "/v1/file/u1/a%20b?x=1".
  std::string_view RequestURI() const { return target_; }
  // The percent-decoded path ("/v1/file/u1/a b"); the router matches on it.
  // SetPath lets a handler have a later one (the static files) see another.
  const std::string& Path() const { return path_; }
  void SetPath(std::string p) { path_ = std::move(p); }
  // The path as received, before decoding ("/v1/file/u1/a%20b").
  std::string_view RawPath() const { return raw_path_; }
  // The query as received, without "?".
  std::string_view RawQuery() const { return raw_query_; }
  // The first value of a query key, decoded ('+' is a blank); none when
  // the key is absent. Query gives "" for an absent key.
  std::optional<std::string> GetQuery(std::string_view key) const;
  std::string Query(std::string_view key) const { return GetQuery(key).value_or(std::string()); }

  // The first value of a header ("" when absent); names ignore letter case.
  std::string_view Header(std::string_view name) const;
  const Fields& Headers() const { return *headers_; }
  std::string_view Host() const { return Header("Host"); }
  // The peer of the connection, "ip:port" ("[v6]:port" for IPv6).
  const std::string& RemoteAddr() const { return remote_addr_; }
  // The declared body length; none for a chunked body. 0 without a body.
  std::optional<uint64_t> ContentLength() const { return content_length_; }

  // The body, read on demand: nothing is read from the connection before
  // the first call (a client that sent "Expect: 100-continue" is told to go
  // on only then). Read answers 0 at the end of the body; a body cut short
  // by the peer fails with ErrKind::EndOfStream.
  Reader& Body() { return body_; }
  Result<size_t> Read(void* p, size_t n) { return body_.Read(p, n); }
  // The whole body, at most limit bytes; a longer one fails with
  // ErrKind::Invalid and kBodyTooLarge (the connection then closes after the
  // answer, as the rest of the body stays unread).
  Result<std::string> ReadAll(size_t limit);

 private:
  friend class detail::Conn;
  class BodyReader final : public Reader {
   public:
    Result<size_t> Read(void* p, size_t n) override;
    detail::Conn* conn = nullptr;
  };

  std::string_view method_;
  Verb verb_ = Verb::unknown;
  std::string_view target_;
  std::string path_;
  std::string raw_path_;
  std::string_view raw_query_;
  const Fields* headers_ = nullptr;
  std::string remote_addr_;
  std::optional<uint64_t> content_length_;
  BodyReader body_;
};

class ResponseWriter {
 public:
  // The answer headers; changes after the header went out have no effect.
  Fields& Header() { return msg_; }
  // Records the status; until the header is written the last call wins,
  // after it calls change nothing.
  void WriteHeader(int code);
  // Marks the header as written with the status recorded so far (Size then
  // 0); it goes out with the body or at the end of the handler.
  void WriteHeaderNow();
  // Appends body bytes (the header first if not yet written). Small answers
  // are gathered and go out with their header and Content-Length in one
  // write at the end; a body that outgrows the buffer goes out as it comes,
  // with the Content-Length the handler set or else chunked. A HEAD answer
  // counts the bytes but sends none. Fails once the peer is gone.
  Result<void> Write(std::string_view data);
  // Copies a stream to the body until it ends.
  Result<void> WriteFrom(Reader& r);
  // Sends length bytes of an open file from offset as body (sendfile on
  // plain TCP). Set Content-Length first to have the answer framed by it.
  Result<void> WriteFile(int fd, uint64_t offset, uint64_t length);
  // Sends what is gathered so far.
  Result<void> Flush();

  // The recorded status (200 when none was set).
  int Status() const { return status_; }
  // Body bytes written: -1 while nothing at all has been written, 0 for a
  // header-only answer.
  int64_t Size() const { return size_; }
  bool Written() const { return size_ != -1; }
  // Whether any byte of the answer has gone to the peer.
  bool Committed() const { return committed_; }
  // Ends the connection after this answer ("Connection: close").
  void CloseAfter() { close_after_ = true; }

 private:
  friend class detail::Conn;
  // The header goes out through Beast's serializer.
  boost::beast::http::response<boost::beast::http::empty_body> msg_;
  int status_ = 200;
  int64_t size_ = -1;
  bool committed_ = false;
  bool close_after_ = false;
  detail::Conn* conn_ = nullptr;
};

class Context;
using Handler = std::function<void(Context&)>;
using HandlersChain = std::vector<Handler>;

struct Param {
  std::string Key;
  std::string Value;
};
using Params = std::vector<Param>;

class Router;

class Context {
 public:
  Context(Request& req, ResponseWriter& w) : req_(req), w_(w) {}
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  Request& Req() { return req_; }
  const Request& Req() const { return req_; }
  ResponseWriter& Writer() { return w_; }

  // Runs the rest of the chain; a middleware calls it to do work after the
  // handlers that follow it.
  void Next();
  // Stops the chain after the current handler.
  void Abort() { index_ = kAbortIndex; }
  bool IsAborted() const { return index_ >= kAbortIndex; }
  void AbortWithStatus(int code) {
    w_.WriteHeader(code);
    w_.WriteHeaderNow();
    Abort();
  }

  // The pattern of the matched route ("/v1/user/:userID"); "" when none
  // matched.
  const std::string& FullPath() const { return full_path_; }
  // A path parameter by name, percent-decoded; a catch-all keeps its
  // leading "/". "" when there is no such parameter.
  std::string_view Param(std::string_view key) const;
  const http::Params& Params() const { return params_; }

  // The peer's IP without port; ClientIP also follows X-Forwarded-For and
  // X-Real-IP, but only when the peer is a trusted proxy of the router.
  std::string RemoteIP() const;
  std::string ClientIP() const;

  // The per-request key-value store.
  void Set(std::string_view key, std::any value);
  std::any* Get(std::string_view key);
  template <class T>
  T* Value(std::string_view key) {
    std::any* v = Get(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Shorthands for the answer: set or (with an empty value) remove a
  // header; record a status; write a whole body with its type.
  void Header(std::string_view key, std::string_view value);
  void Status(int code) { w_.WriteHeader(code); }
  void Data(int code, std::string_view content_type, std::string_view data);
  void String(int code, std::string_view text) { Data(code, "text/plain; charset=utf-8", text); }

 private:
  friend class Router;
  static constexpr int64_t kAbortIndex = INT64_MAX / 2;

  // Starts a new request on a reused context.
  void reset();

  Request& req_;
  ResponseWriter& w_;
  const HandlersChain* handlers_ = nullptr;
  int64_t index_ = -1;  // the handler running now
  std::string full_path_;
  http::Params params_;
  std::vector<std::pair<std::string, std::any>> keys_;
  const Router* router_ = nullptr;
};

}  // namespace nuvaro::http
