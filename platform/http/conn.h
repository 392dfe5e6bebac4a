#pragma once
// One served connection: the request loop and the byte-level side of the
// request body and the response writer (internal).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/budget.h"
#include "platform/http/context.h"
#include "platform/http/server.h"
#include "platform/net/net.h"

namespace nuvaro::net {
class TCPConn;
}

namespace nuvaro::http::detail {

class Conn {
 public:
  // Told when the connection starts (true) and stops (false) waiting idle
  // for its next request, with nothing of it come yet; answers false once
  // the listener has taken the connection back for a newcomer.
  using IdleHook = std::function<bool(bool idle)>;

  // connected: when the connection was accepted; its first head's time
  // starts there.
  Conn(std::shared_ptr<net::Conn> nc, const Router& router, const ServerOptions& opt, net::Time connected,
       IdleHook idle = {});
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Serves requests until the connection ends; closes it.
  void Serve();

  // Request body.
  Result<size_t> readBody(void* p, size_t n);
  // Response writer.
  Result<void> write(std::string_view data);
  Result<void> writeFile(int fd, uint64_t offset, uint64_t length);
  Result<void> flush();

  // Gathered output flushes beyond this; a write at least kDirect big goes
  // out without a copy when nothing is gathered.
  static constexpr size_t kGather = 64 * 1024;
  static constexpr size_t kDirect = 16 * 1024;

 private:
  enum class ReadOutcome { Ok, Quiet, BadRequest, TooLarge };
  ReadOutcome readRequest(bool first);
  // Waits until the TCP socket has input (or is closed) or the deadline
  // passes; false on the deadline.
  bool waitReadable(net::Time deadline);
  bool setupRequest();
  void runHandler();
  // Ends the answer after the handler; answers whether the connection can
  // serve another request.
  bool finish();
  // Reads and drops the rest of the body, up to limit bytes; whether it
  // ended within them.
  bool drainBody(uint64_t limit);
  // Reads body bytes of a chunked body.
  Result<size_t> readChunked(void* p, size_t n);
  // Waits for more bytes of the body into buf_ (at most up to its bound).
  Result<void> fillBody();
  // Fails the body for good: the error of every later read.
  Error failBody(Error e);
  // The answer a chunked body earns when buf_ holds the start of a chunk
  // line or trailer section beyond its limit (400 or 431); 0 within them.
  int chunkLineOverLimit() const;
  // The same for a last chunk line and trailer section that buf_ holds whole.
  int trailerOverLimit() const;
  // 431 for a trailer section beyond its limits, 0 within them.
  int trailerOver(std::string_view trailer) const;
  std::string_view buffered() const;
  bool bodyDone() const;
  // Serializes the status line and headers into hdr_; final: the whole
  // body is gathered in out_ (Content-Length can be given).
  void commit(bool final);
  // Writes hdr_ (if pending) and out_ (framed) to the peer.
  Result<void> flushOut();
  // Writes to the peer a piece at a time, each wait bounded by the budget.
  Result<void> send(const void* p, size_t n);
  Result<void> sendfile(int fd, uint64_t offset, uint64_t length);
  void writeSimple(int status, std::string_view text);
  void lingerClose();
  bool bodyAllowed() const;

  std::shared_ptr<net::Conn> nc_;
  net::TCPConn* tcp_;  // set on plain TCP: sendfile and half-close
  const Router& router_;
  const ServerOptions& opt_;
  IdleHook idle_;
  Budget budget_;
  boost::beast::flat_buffer buf_;
  std::optional<boost::beast::http::request_parser<boost::beast::http::buffer_body>> parser_;

  Request req_;
  ResponseWriter w_;
  Context ctx_;

  // Request state.
  bool head_ = false;
  bool chunked_in_ = false;
  uint64_t remaining_ = 0;  // body bytes still to read (Content-Length bodies)
  bool body_started_ = false;
  bool body_failed_ = false;
  Error body_err_;
  int body_refusal_ = 0;  // the answer a body beyond the limits earns (400, 431)
  // Sees each chunk line the parser takes whole (the parser keeps a pointer).
  std::function<void(std::uint64_t, boost::beast::string_view, boost::system::error_code&)> on_chunk_;
  bool expect_continue_ = false;
  bool keep_alive_ = false;
  unsigned version_ = 11;

  // Answer state.
  std::string hdr_;  // serialized header not yet sent
  std::string out_;  // gathered body bytes not yet sent
  std::string wbuf_;
  bool chunked_out_ = false;
  std::optional<uint64_t> declared_;  // Content-Length given by the handler
  uint64_t sent_body_ = 0;
  bool broken_ = false;  // the peer is gone: no more writes
  Error broken_err_;
};

}  // namespace nuvaro::http::detail
