#include "platform/http/conn.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <ctime>

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/status.hpp>

#include "platform/http/router.h"
#include "platform/http/util.h"
#include "platform/net/tcp.h"
#include "platform/strings/strings.h"

namespace nuvaro::http {

namespace bhttp = boost::beast::http;

// ------------------------------------------------ Request / ResponseWriter

Result<size_t> Request::BodyReader::Read(void* p, size_t n) {
  if (!conn) return size_t{0};
  return conn->readBody(p, n);
}

void ResponseWriter::WriteHeader(int code) {
  if (code > 0 && code <= 999 && size_ == -1) status_ = code;
}

void ResponseWriter::WriteHeaderNow() {
  if (size_ == -1) size_ = 0;
}

Result<void> ResponseWriter::Write(std::string_view data) {
  WriteHeaderNow();
  if (data.empty()) return {};
  return conn_->write(data);
}

Result<void> ResponseWriter::WriteFrom(Reader& r) {
  WriteHeaderNow();
  char buf[32 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) return {};
    auto w = conn_->write(std::string_view(buf, *n));
    if (!w) return w;
  }
}

Result<void> ResponseWriter::WriteFile(int fd, uint64_t offset, uint64_t length) {
  WriteHeaderNow();
  return conn_->writeFile(fd, offset, length);
}

Result<void> ResponseWriter::Flush() {
  WriteHeaderNow();
  return conn_->flush();
}

namespace detail {

namespace {

// The Date header, formatted once per second per thread.
const std::string& dateNow() {
  thread_local time_t last = 0;
  thread_local std::string text;
  time_t now = time(nullptr);
  if (now != last) {
    last = now;
    text = util::HTTPDate(now);
  }
  return text;
}

std::string_view sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

Error unexpectedEOF() { return Error(ErrKind::EndOfStream, "unexpected EOF"); }

}  // namespace

Conn::Conn(std::shared_ptr<net::Conn> nc, const Router& router, const ServerOptions& opt)
    : nc_(std::move(nc)),
      tcp_(dynamic_cast<net::TCPConn*>(nc_.get())),
      router_(router),
      opt_(opt),
      stream_(*nc_),
      ctx_(req_, w_) {
  req_.remote_addr_ = nc_->RemoteAddr();
  req_.body_.conn = this;
  w_.conn_ = this;
}

// ----------------------------------------------------------------- reading

bool Conn::waitReadable(net::Time deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != net::NoDeadline) {
      auto left = deadline - net::Clock::now();
      if (left <= net::Clock::duration::zero()) return false;
      auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      timeout_ms = ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    }
    pollfd pfd{tcp_->Fd(), POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r > 0) return true;  // readable, closed or failed: the read tells which
    if (r < 0 && errno != EINTR) return false;
  }
}

Conn::ReadOutcome Conn::readRequest(bool first) {
  using namespace std::chrono;
  auto hto = opt_.ReadHeaderTimeout;
  if (buf_.size() == 0) {
    // Waiting for the next request: the idle limit, or for the first one the
    // header limit from the start (a TLS handshake happens in this read).
    net::Time dl = net::NoDeadline;
    if (!first)
      dl = net::Clock::now() + opt_.IdleTimeout;
    else if (hto.count() > 0)
      dl = net::Clock::now() + hto;
    (void)nc_->SetReadDeadline(dl);
    // A kept-alive client has rarely sent its next request yet: wait for it
    // first rather than try a read that would only say "not yet".
    if (tcp_ && !first && !waitReadable(dl)) return ReadOutcome::Quiet;
    boost::system::error_code ec;
    size_t n = stream_.read_some(buf_.prepare(8192), ec);
    if (ec) return ReadOutcome::Quiet;
    buf_.commit(n);
  }
  (void)nc_->SetReadDeadline(hto.count() > 0 ? net::Clock::now() + hto : net::NoDeadline);
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(opt_.MaxHeaderBytes, UINT32_MAX)));
  parser_->body_limit(UINT64_MAX);
  boost::system::error_code ec;
  bhttp::read_header(stream_, buf_, *parser_, ec);
  if (!ec) return ReadOutcome::Ok;
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return ReadOutcome::TooLarge;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return ReadOutcome::Quiet;
  // Anything else the parser refused is a malformed request; errors of the
  // connection itself (time-out, reset) end it without a word.
  if (&ec.category() == &bhttp::make_error_code(bhttp::error::bad_target).category()) return ReadOutcome::BadRequest;
  return ReadOutcome::Quiet;
}

bool Conn::setupRequest() {
  auto& m = parser_->get();
  req_.method_ = sv(m.method_string());
  req_.verb_ = m.method();
  req_.target_ = sv(m.target());
  req_.headers_ = &m;
  version_ = m.version();
  head_ = req_.verb_ == Verb::head;

  // The answer starts afresh.
  w_.msg_.clear();
  w_.status_ = 200;
  w_.size_ = -1;
  w_.committed_ = false;
  w_.close_after_ = false;
  hdr_.clear();
  out_.clear();
  chunked_out_ = false;
  declared_.reset();
  sent_body_ = 0;

  body_started_ = false;
  body_failed_ = false;
  body_got_ = 0;
  body_waited_ = {};
  keep_alive_ = parser_->keep_alive();
  chunked_in_ = parser_->chunked();
  expect_continue_ = version_ >= 11 && strings::EqualFoldASCII(req_.Header("Expect"), "100-continue");
  if (chunked_in_) {
    req_.content_length_.reset();
    remaining_ = 0;
  } else {
    auto cl = parser_->content_length();
    remaining_ = cl ? *cl : 0;
    req_.content_length_ = remaining_;
  }

  // A body framed two ways, or by an unknown coding, cannot be delimited
  // safely: refuse it rather than guess where the next request starts.
  bool has_te = m.find(bhttp::field::transfer_encoding) != m.end();
  if (has_te && (!chunked_in_ || m.find(bhttp::field::content_length) != m.end() ||
                 !strings::EqualFoldASCII(req_.Header("Transfer-Encoding"), "chunked")))
    return false;
  // One Host for HTTP/1.1, at most one before: two would leave it open which
  // host the request is for.
  size_t hosts = m.count(bhttp::field::host);
  if (hosts > 1 || (version_ >= 11 && hosts == 0)) return false;

  // Target: origin form "/p?q", absolute form "http://h/p?q", or "*".
  std::string_view t = req_.target_;
  if (t.empty()) return false;
  if (t.front() != '/') {
    if (t == "*") {
      req_.raw_path_ = "*";
      req_.path_ = "*";
      req_.raw_query_ = {};
      return true;
    }
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = t.substr(0, scheme);
    if (!strings::EqualFoldASCII(s, "http") && !strings::EqualFoldASCII(s, "https")) return false;
    size_t slash = t.find_first_of("/?", scheme + 3);
    t = slash == std::string_view::npos ? std::string_view() : t.substr(slash);
  }
  size_t q = t.find('?');
  std::string_view raw = t.substr(0, q);
  req_.raw_query_ = q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
  if (raw.empty()) raw = "/";
  req_.raw_path_.assign(raw);
  if (raw.find('%') == std::string_view::npos) {
    req_.path_.assign(raw);
    return true;
  }
  // An escaped NUL passes: each route refuses it in its own answer, as a
  // path or name no system call may see.
  auto dec = util::PathUnescape(raw);
  if (!dec) return false;
  req_.path_ = std::move(*dec);
  return true;
}

bool Conn::bodyDone() const { return chunked_in_ ? parser_->is_done() : remaining_ == 0; }

Result<size_t> Conn::readBody(void* p, size_t n) {
  if (n == 0) return size_t{0};
  if (body_failed_) return std::unexpected(unexpectedEOF());
  if (bodyDone()) return size_t{0};
  if (!body_started_) {
    body_started_ = true;
    // The client waits for our word before it sends the body.
    if (expect_continue_ && !w_.committed_) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      auto r = nc_->Write(k100.data(), k100.size());
      if (!r) {
        body_failed_ = true;
        return std::unexpected(std::move(r.error()));
      }
    }
  }
  if (!chunked_in_) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
    if (buf_.size() > 0) {
      size_t k = std::min(want, buf_.size());
      memcpy(p, buf_.data().data(), k);
      buf_.consume(k);
      remaining_ -= k;
      body_got_ += k;
      return k;
    }
    armBodyDeadline();
    auto t0 = net::Clock::now();
    auto r = nc_->Read(p, want);
    bodyWaited(t0);
    if (!r) {
      body_failed_ = true;
      if (r.error().Is(ErrKind::EndOfStream)) return std::unexpected(unexpectedEOF());
      return std::unexpected(std::move(r.error()));
    }
    remaining_ -= *r;
    body_got_ += *r;
    return *r;
  }
  for (;;) {
    if (parser_->is_done()) return size_t{0};
    auto& body = parser_->get().body();
    body.data = p;
    body.size = n;
    body.more = true;
    boost::system::error_code ec;
    armBodyDeadline();
    auto t0 = net::Clock::now();
    bhttp::read_some(stream_, buf_, *parser_, ec);
    bodyWaited(t0);
    if (ec == bhttp::error::need_buffer) ec = {};
    size_t got = n - body.size;
    body_got_ += got;
    body.data = nullptr;
    body.size = 0;
    if (ec) {
      body_failed_ = true;
      if (stream_.LastError() && !stream_.LastError()->Is(ErrKind::EndOfStream))
        return std::unexpected(*stream_.LastError());
      if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message || ec == boost::asio::error::eof)
        return std::unexpected(unexpectedEOF());
      return std::unexpected(Error(ErrKind::Invalid, "malformed chunked body: " + ec.message()));
    }
    if (got > 0) return got;
  }
}

void Conn::armBodyDeadline() {
  // A body may be slow, but it must keep coming: each wait for more of it
  // is bounded by the header's time, so a body announced and never sent
  // cannot hold the connection. Nor can one trickled a byte at a time: all
  // the waits together may take the header's time plus what the bytes read
  // so far earn at the minimum rate. Only waits count, so a handler that
  // takes its time between reads does not use up the client's.
  auto hto = opt_.ReadHeaderTimeout;
  if (hto.count() <= 0) return;
  auto now = net::Clock::now();
  net::Clock::duration wait = hto;
  if (opt_.MinBodyRate > 0) {
    using secs = std::chrono::duration<double>;
    auto earned = secs(static_cast<double>(body_got_) / static_cast<double>(opt_.MinBodyRate));
    auto left = secs(hto) + earned - secs(body_waited_);
    if (left < secs(wait)) wait = std::chrono::duration_cast<net::Clock::duration>(std::max(left, secs::zero()));
  }
  (void)nc_->SetReadDeadline(now + wait);
}

void Conn::bodyWaited(net::Time t0) { body_waited_ += net::Clock::now() - t0; }

bool Conn::drainBody(uint64_t limit) {
  char tmp[16 * 1024];
  uint64_t total = 0;
  while (!bodyDone()) {
    if (total >= limit) return false;
    auto r = readBody(tmp, static_cast<size_t>(std::min<uint64_t>(sizeof tmp, limit - total + 1)));
    if (!r) return false;
    if (*r == 0) break;
    total += *r;
  }
  return total <= limit;
}

// ----------------------------------------------------------------- writing

bool Conn::bodyAllowed() const {
  int s = w_.status_;
  return !(s < 200 || s == 204 || s == 304);
}

void Conn::commit(bool final) {
  auto& m = w_.msg_;
  bool allowed = bodyAllowed();
  auto cl = m.find(bhttp::field::content_length);
  if (cl != m.end()) {
    declared_ = util::ParseDecimal(sv(cl->value()));
    if (!declared_) m.erase(bhttp::field::content_length);
  }
  m.erase(bhttp::field::transfer_encoding);
  if (!allowed) {
    if (w_.status_ != 304) m.erase(bhttp::field::content_length);
    declared_.reset();
  } else if (final) {
    if (!head_) {
      m.content_length(out_.size());
      declared_ = out_.size();
    } else if (!declared_) {
      m.content_length(static_cast<uint64_t>(std::max<int64_t>(w_.size_, 0)));
    }
  } else if (!declared_ && !head_) {
    if (version_ >= 11) {
      chunked_out_ = true;
      m.set(bhttp::field::transfer_encoding, "chunked");
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
  }
  if (w_.close_after_) keep_alive_ = false;
  if (!keep_alive_)
    m.set(bhttp::field::connection, "close");
  else if (version_ < 11)
    m.set(bhttp::field::connection, "keep-alive");
  if (m.find(bhttp::field::date) == m.end()) m.set(bhttp::field::date, dateNow());
  m.version(version_ < 11 ? 10 : 11);
  m.result(static_cast<unsigned>(w_.status_));

  bhttp::serializer<false, bhttp::empty_body> sr(m);
  sr.split(true);
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code& e, const auto& buffers) {
      e = {};
      size_t n = 0;
      for (auto b : boost::beast::buffers_range_ref(buffers)) {
        hdr_.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  w_.committed_ = true;
}

Result<void> Conn::send(const void* p, size_t n) {
  if (broken_) return std::unexpected(broken_err_);
  auto r = nc_->Write(p, n);
  if (!r) {
    broken_ = true;
    broken_err_ = r.error();
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

Result<void> Conn::flushOut() {
  wbuf_.clear();
  if (!hdr_.empty()) wbuf_.swap(hdr_);
  if (!out_.empty()) {
    size_t n = out_.size();
    if (chunked_out_) {
      char len[24];
      auto [end, ec] = std::to_chars(len, len + sizeof len, n, 16);
      (void)ec;
      wbuf_.append(len, end);
      wbuf_.append("\r\n");
      wbuf_.append(out_);
      wbuf_.append("\r\n");
    } else {
      if (wbuf_.empty())
        wbuf_.swap(out_);
      else
        wbuf_.append(out_);
      sent_body_ += n;
    }
    out_.clear();
  }
  if (wbuf_.empty()) return {};
  auto r = send(wbuf_.data(), wbuf_.size());
  wbuf_.clear();
  return r;
}

Result<void> Conn::flush() {
  if (broken_) return std::unexpected(broken_err_);
  if (!w_.committed_) commit(false);
  return flushOut();
}

Result<void> Conn::write(std::string_view data) {
  if (broken_) return std::unexpected(broken_err_);
  if (!bodyAllowed()) return Err(ErrKind::Invalid, "http: request method or response status code does not allow body");
  if (head_) {
    w_.size_ += static_cast<int64_t>(data.size());
    return {};
  }
  if (!w_.committed_) {
    if (out_.size() + data.size() <= kGather) {
      if (out_.capacity() < kGather) out_.reserve(kGather);
      out_.append(data);
      w_.size_ += static_cast<int64_t>(data.size());
      return {};
    }
    commit(false);
  }
  // Bytes beyond a declared length would be read as the next answer.
  if (declared_ && sent_body_ + out_.size() + data.size() > *declared_)
    return Err(ErrKind::Invalid, "http: wrote more than the declared Content-Length");
  w_.size_ += static_cast<int64_t>(data.size());
  if (chunked_out_) {
    while (!data.empty()) {
      size_t take = std::min(data.size(), kGather - out_.size());
      out_.append(data.substr(0, take));
      data.remove_prefix(take);
      if (out_.size() >= kGather) {
        auto r = flushOut();
        if (!r) return r;
      }
    }
    return {};
  }
  if (out_.size() + data.size() <= kGather) {
    out_.append(data);
    return {};
  }
  auto r = flushOut();
  if (!r) return r;
  if (data.size() >= kDirect) {
    sent_body_ += data.size();
    return send(data.data(), data.size());
  }
  out_.append(data);
  return {};
}

Result<void> Conn::writeFile(int fd, uint64_t offset, uint64_t length) {
  if (broken_) return std::unexpected(broken_err_);
  if (!bodyAllowed()) return Err(ErrKind::Invalid, "http: request method or response status code does not allow body");
  if (!w_.committed_) commit(false);
  if (declared_ && !head_ && sent_body_ + out_.size() + length > *declared_)
    return Err(ErrKind::Invalid, "http: wrote more than the declared Content-Length");
  if (head_ || length == 0) {
    w_.size_ += static_cast<int64_t>(length);
    return {};
  }
  if (chunked_out_) {
    // Small enough pieces go through the gathered buffer with their frames.
    std::string piece;
    piece.resize(kGather);
    while (length > 0) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(length, kGather));
      ssize_t n = pread(fd, piece.data(), want, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(SysError("read", errno));
      if (n == 0) return Err(ErrKind::EndOfStream, "file shrank while being sent");
      auto r = write(std::string_view(piece.data(), static_cast<size_t>(n)));
      if (!r) return r;
      offset += static_cast<uint64_t>(n);
      length -= static_cast<uint64_t>(n);
    }
    return {};
  }
  w_.size_ += static_cast<int64_t>(length);
  auto r = flushOut();
  if (!r) return r;
  return sendfile(fd, offset, length);
}

Result<void> Conn::sendfile(int fd, uint64_t offset, uint64_t length) {
  if (tcp_) {
    int sock = tcp_->Fd();
    while (length > 0) {
      if (broken_) return std::unexpected(broken_err_);
      off_t off = static_cast<off_t>(offset);
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(length, 1u << 30));
      ssize_t n = ::sendfile(sock, fd, &off, chunk);
      if (n > 0) {
        offset += static_cast<uint64_t>(n);
        length -= static_cast<uint64_t>(n);
        sent_body_ += static_cast<uint64_t>(n);
        continue;
      }
      if (n == 0) {
        broken_ = true;
        broken_err_ = Error(ErrKind::EndOfStream, "file shrank while being sent");
        return std::unexpected(broken_err_);
      }
      int e = errno;
      if (e == EINTR) continue;
      if (e == EAGAIN) {
        pollfd pfd{sock, POLLOUT, 0};
        int pr = ::poll(&pfd, 1, -1);
        if (pr < 0 && errno != EINTR)
          e = errno;
        else if (pr > 0 && (pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) && !(pfd.revents & POLLOUT))
          e = EPIPE;
        else
          continue;
      }
      broken_ = true;
      broken_err_ = SysError("sendfile", e);
      return std::unexpected(broken_err_);
    }
    return {};
  }
  // Other connections (TLS) take the bytes through a buffer.
  std::string buf;
  buf.resize(256 * 1024);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, buf.size()));
    ssize_t n = pread(fd, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broken_ = true;
      broken_err_ = SysError("read", errno);
      return std::unexpected(broken_err_);
    }
    if (n == 0) {
      broken_ = true;
      broken_err_ = Error(ErrKind::EndOfStream, "file shrank while being sent");
      return std::unexpected(broken_err_);
    }
    auto r = send(buf.data(), static_cast<size_t>(n));
    if (!r) return r;
    sent_body_ += static_cast<uint64_t>(n);
    offset += static_cast<uint64_t>(n);
    length -= static_cast<uint64_t>(n);
  }
  return {};
}

void Conn::writeSimple(int status, std::string_view text) {
  std::string reason(sv(bhttp::obsolete_reason(static_cast<bhttp::status>(status))));
  std::string body = fmt::format("{} {}", status, reason);
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: "
      "{}\r\n\r\n{}",
      status, reason, body.size(), body);
  (void)text;
  // A client that does not even take an error answer is not waited for.
  (void)nc_->SetWriteDeadline(net::Clock::now() + std::chrono::seconds(5));
  (void)nc_->Write(msg.data(), msg.size());
}

void Conn::lingerClose() {
  // Half-close first and read what the client still sends, so the answer
  // is not lost to a reset caused by unread input.
  if (tcp_ && !broken_) ::shutdown(tcp_->Fd(), SHUT_WR);
  (void)nc_->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
  char tmp[8192];
  size_t total = 0;
  while (total < (1u << 20)) {
    auto r = nc_->Read(tmp, sizeof tmp);
    if (!r || *r == 0) break;
    total += *r;
  }
  (void)nc_->Close();
}

// ------------------------------------------------------------------- loop

void Conn::runHandler() {
  std::string fault;
  try {
    router_.ServeHTTP(ctx_);
    return;
  } catch (const std::exception& e) {
    fault = e.what();
  } catch (...) {
    fault = "unknown exception";
  }
  auto log = opt_.ErrorLog;
  std::string line = fmt::format("http: panic serving {}: {}", req_.remote_addr_, fault);
  if (log)
    log(line);
  else
    fmt::print(stderr, "{}\n", line);
  if (!w_.committed_) {
    // Nothing has gone out: the answer becomes a bare 500.
    w_.msg_.clear();
    out_.clear();
    w_.status_ = 500;
    w_.size_ = 0;
    w_.close_after_ = true;
  } else {
    // The status line is out: all that is left is to end the connection.
    broken_ = true;
    broken_err_ = Error(ErrKind::Closed, "handler fault after the answer started");
  }
}

bool Conn::finish() {
  w_.WriteHeaderNow();
  if (broken_) return false;
  // The answer never waits for a body the handler left unread (a request
  // refused before its body was needed): it goes out at once. What is left
  // of a small body is dropped after it so the connection can go on; a
  // larger one, one that failed, or one the client holds back for our
  // 100 Continue ends the connection instead.
  bool drain = false;
  if (!bodyDone()) {
    if (body_failed_ || (expect_continue_ && !body_started_) || chunked_in_ || remaining_ > opt_.MaxUnreadBody) {
      keep_alive_ = false;
    } else if (buf_.size() >= remaining_) {
      buf_.consume(static_cast<size_t>(remaining_));
      remaining_ = 0;
    } else {
      drain = true;
    }
  }
  if (!w_.committed_) commit(true);
  if (!flushOut()) return false;
  if (chunked_out_) {
    if (!send("0\r\n\r\n", 5)) return false;
  } else if (declared_ && !head_ && bodyAllowed() && sent_body_ < *declared_) {
    // Shorter than announced: only closing tells the client.
    keep_alive_ = false;
  }
  if (keep_alive_ && drain && !drainBody(opt_.MaxUnreadBody)) keep_alive_ = false;
  return keep_alive_ && !broken_;
}

void Conn::Serve() {
  bool first = true;
  bool linger = false;
  for (;;) {
    auto rr = readRequest(first);
    if (rr == ReadOutcome::Quiet) break;
    linger = true;
    if (rr == ReadOutcome::TooLarge) {
      writeSimple(431, "");
      break;
    }
    if (rr == ReadOutcome::BadRequest || !setupRequest()) {
      writeSimple(400, "");
      break;
    }
    (void)nc_->SetReadDeadline(net::NoDeadline);
    runHandler();
    if (!finish()) break;
    first = false;
    linger = false;
  }
  if (linger && !broken_)
    lingerClose();
  else
    (void)nc_->Close();
}

}  // namespace detail
}  // namespace nuvaro::http
