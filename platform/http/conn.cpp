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
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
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

Conn::Conn(std::shared_ptr<net::Conn> nc, const Router& router, const ServerOptions& opt, net::Time connected,
           IdleHook idle)
    : nc_(std::move(nc)),
      tcp_(dynamic_cast<net::TCPConn*>(nc_.get())),
      router_(router),
      opt_(opt),
      idle_(std::move(idle)),
      budget_(opt, connected),
      buf_(budget_.BufferBytes()),
      ctx_(req_, w_) {
  req_.remote_addr_ = nc_->RemoteAddr();
  req_.body_.conn = this;
  w_.conn_ = this;
  // A chunk line, or the last one with its trailer section, that came whole
  // in one read is held to its limits too, before the parser keeps the
  // trailer's fields.
  on_chunk_ = [this](std::uint64_t size, boost::beast::string_view ext, boost::system::error_code& ec) {
    if (ext.size() > Budget::kChunkLineBytes)
      body_refusal_ = 400;
    else if (size == 0)
      body_refusal_ = trailerOverLimit();
    if (body_refusal_) ec = bhttp::error::bad_chunk_extension;
  };
}

// ----------------------------------------------------------------- reading

namespace {

// poll's time-out for a deadline from now: -1 for none, 0 when it passed.
int pollTimeout(net::Time deadline, net::Time now) {
  if (deadline == net::NoDeadline) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, INT_MAX));
}

// The answer a chunked body beyond its limits earns, as the read's error.
Error chunkRefusal(int status) {
  return Error(ErrKind::Invalid, status == 431 ? "trailer section too large" : "chunk line too long");
}

// What follows the chunk line at the front of b (after the end of the chunk
// before, if that is there too): the start of the trailer section when that
// line is whole; nullopt while it is not.
std::optional<std::string_view> afterChunkLine(std::string_view b, size_t* line = nullptr) {
  if (b.starts_with("\r\n")) b.remove_prefix(2);
  size_t eol = b.find("\r\n");
  if (line) *line = eol == std::string_view::npos ? b.size() : eol;
  if (eol == std::string_view::npos) return std::nullopt;
  return b.substr(eol + 2);
}

size_t countLines(std::string_view b) {
  size_t n = 0;
  for (size_t at = b.find("\r\n"); at != std::string_view::npos; at = b.find("\r\n", at + 2)) ++n;
  return n;
}

}  // namespace

bool Conn::waitReadable(net::Time deadline) {
  for (;;) {
    auto now = net::Clock::now();
    if (deadline != net::NoDeadline && deadline <= now) return false;
    int timeout_ms = pollTimeout(deadline, now);
    pollfd pfd{tcp_->Fd(), POLLIN, 0};
    int r = ::poll(&pfd, 1, timeout_ms);
    if (r > 0) return true;  // readable, closed or failed: the read tells which
    if (r < 0 && errno != EINTR) return false;
  }
}

Conn::ReadOutcome Conn::readRequest(bool first) {
  // The request and its head must be complete by one deadline, set at
  // connect or by the previous answer, whenever the client starts to send:
  // waiting first gains it no time. A TLS handshake happens in this read,
  // and what TLS sends meanwhile is bound by the same deadline.
  net::Time dl = budget_.Head();
  (void)nc_->SetDeadline(dl);
  if (buf_.size() == 0) {
    // Between requests the connection is idle: a full listener may take it
    // back for a newcomer until the next request's first byte is here.
    bool idle = !first && idle_;
    if (idle && !idle_(true)) return ReadOutcome::Quiet;
    // A kept-alive client has rarely sent its next request yet: wait for it
    // first rather than try a read that would only say "not yet". Over TLS
    // the read is the wait.
    if (tcp_ && !first) {
      bool ready = waitReadable(dl);
      bool kept = !idle || idle_(false);
      if (!ready || !kept) return ReadOutcome::Quiet;
    }
    auto r = nc_->Read(buf_.prepare(8192).data(), 8192);
    if (idle && !tcp_ && !idle_(false)) return ReadOutcome::Quiet;
    if (!r) return ReadOutcome::Quiet;
    buf_.commit(*r);
  }
  parser_.emplace();
  parser_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(budget_.HeaderBytes(), UINT32_MAX)));
  parser_->body_limit(UINT64_MAX);
  // The whole head is read before it is parsed, so that its limits hold
  // before the parser keeps anything of it.
  // What is plainly malformed is still refused at once: a request line the
  // parser rejects, or a line ended by a bare LF, which it never accepts.
  size_t end = std::string_view::npos;
  bool line_checked = false;
  for (size_t scanned = 0; end == std::string_view::npos;) {
    std::string_view b = buffered();
    end = b.find("\r\n\r\n", scanned < 3 ? 0 : scanned - 3);
    if (end != std::string_view::npos) break;
    for (size_t lf = b.find('\n', scanned); lf != std::string_view::npos; lf = b.find('\n', lf + 1))
      if (lf == 0 || b[lf - 1] != '\r') return ReadOutcome::BadRequest;
    if (size_t eol = b.find("\r\n"); !line_checked && eol != std::string_view::npos) {
      line_checked = true;
      bhttp::request_parser<bhttp::empty_body> probe;
      boost::system::error_code ec;
      probe.put(boost::asio::buffer(b.data(), eol + 2), ec);
      if (ec && ec != bhttp::error::need_more) return ReadOutcome::BadRequest;
    }
    if (b.size() >= budget_.HeaderBytes()) return ReadOutcome::TooLarge;
    scanned = b.size();
    size_t room = std::min(Budget::kReadBytes, buf_.max_size() - buf_.size());
    auto r = nc_->Read(buf_.prepare(room).data(), room);
    if (!r) return ReadOutcome::Quiet;  // ended, timed out or failed: no word
    buf_.commit(*r);
  }
  std::string_view head = buffered().substr(0, end + 2);
  // Each field is kept on its own, at a cost well beyond its bytes when it
  // is short: their number has a limit too (after the request line).
  if (end + 4 > budget_.HeaderBytes() || countLines(head) > Budget::kMaxFields + 1) return ReadOutcome::TooLarge;
  boost::system::error_code ec;
  buf_.consume(parser_->put(buf_.data(), ec));
  if (!ec && parser_->is_header_done()) {
    budget_.HeadDone(net::Clock::now());
    return ReadOutcome::Ok;
  }
  if (ec == bhttp::error::header_limit) return ReadOutcome::TooLarge;
  return ReadOutcome::BadRequest;
}

std::string_view Conn::buffered() const { return {static_cast<const char*>(buf_.data().data()), buf_.size()}; }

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
  body_refusal_ = 0;
  keep_alive_ = parser_->keep_alive();
  chunked_in_ = parser_->chunked();
  expect_continue_ = version_ >= 11 && strings::EqualFoldASCII(req_.Header("Expect"), "100-continue");
  if (chunked_in_) {
    req_.content_length_.reset();
    remaining_ = 0;
    parser_->on_chunk_header(on_chunk_);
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

Error Conn::failBody(Error e) {
  body_failed_ = true;
  body_err_ = e;
  return e;
}

Result<size_t> Conn::readBody(void* p, size_t n) {
  if (n == 0) return size_t{0};
  if (body_failed_) return std::unexpected(body_err_);
  if (bodyDone()) return size_t{0};
  if (!body_started_) {
    body_started_ = true;
    // The client waits for our word before it sends the body.
    if (expect_continue_ && !w_.committed_) {
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      if (auto r = send(k100.data(), k100.size()); !r) return std::unexpected(failBody(r.error()));
    }
  }
  if (chunked_in_) return readChunked(p, n);
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  if (buf_.size() > 0) {
    size_t k = std::min(want, buf_.size());
    memcpy(p, buf_.data().data(), k);
    buf_.consume(k);
    remaining_ -= k;
    budget_.BodyWaited({}, k);
    return k;
  }
  auto t0 = net::Clock::now();
  (void)nc_->SetDeadline(budget_.BodyWait(t0));
  auto r = nc_->Read(p, want);
  budget_.BodyWaited(net::Clock::now() - t0, r ? *r : 0);
  if (!r) {
    if (r.error().Is(ErrKind::EndOfStream)) return std::unexpected(failBody(unexpectedEOF()));
    return std::unexpected(failBody(std::move(r.error())));
  }
  remaining_ -= *r;
  return *r;
}

Result<size_t> Conn::readChunked(void* p, size_t n) {
  auto& body = parser_->get().body();
  for (;;) {
    if (parser_->is_done()) return size_t{0};
    boost::system::error_code ec = bhttp::error::need_more;
    size_t got = 0;
    if (buf_.size() > 0) {
      body.data = p;
      body.size = n;
      body.more = true;
      size_t used = parser_->put(buf_.data(), ec);
      buf_.consume(used);
      got = n - body.size;
      body.data = nullptr;
      body.size = 0;
      if (ec == bhttp::error::need_buffer || (!ec && used == 0 && got == 0 && !parser_->is_done()))
        ec = got > 0 ? boost::system::error_code() : bhttp::error::need_more;
    }
    if (got > 0) {
      budget_.BodyWaited({}, got);
      return got;
    }
    if (!ec) continue;
    if (ec != bhttp::error::need_more) {
      if (body_refusal_) return std::unexpected(failBody(chunkRefusal(body_refusal_)));
      return std::unexpected(failBody(Error(ErrKind::Invalid, "malformed chunked body: " + ec.message())));
    }
    // What waits for its end in the buffer is a chunk line or the trailer
    // section: each has a limit, so no client can make the buffer grow.
    if (int status = chunkLineOverLimit()) {
      body_refusal_ = status;
      return std::unexpected(failBody(chunkRefusal(status)));
    }
    if (auto r = fillBody(); !r) return std::unexpected(failBody(std::move(r.error())));
  }
}

Result<void> Conn::fillBody() {
  size_t room = std::min(Budget::kReadBytes, buf_.max_size() - buf_.size());
  if (room == 0) return Err(ErrKind::Invalid, "chunk line too long");
  auto t0 = net::Clock::now();
  (void)nc_->SetDeadline(budget_.BodyWait(t0));
  auto r = nc_->Read(buf_.prepare(room).data(), room);
  // The bytes earn their time once they are body bytes.
  budget_.BodyWaited(net::Clock::now() - t0, 0);
  if (!r) {
    if (r.error().Is(ErrKind::EndOfStream)) return std::unexpected(unexpectedEOF());
    return std::unexpected(std::move(r.error()));
  }
  buf_.commit(*r);
  return {};
}

int Conn::chunkLineOverLimit() const {
  size_t line = 0;
  auto trailer = afterChunkLine(buffered(), &line);
  if (line > Budget::kChunkLineBytes) return 400;
  // A whole line waiting for more is the last chunk's: the trailer follows.
  return trailer ? trailerOver(*trailer) : 0;
}

int Conn::trailerOver(std::string_view trailer) const {
  return trailer.size() > budget_.TrailerBytes() || countLines(trailer) > Budget::kMaxFields ? 431 : 0;
}

int Conn::trailerOverLimit() const {
  auto trailer = afterChunkLine(buffered());
  if (!trailer) return 0;
  size_t end = trailer->starts_with("\r\n") ? 0 : trailer->find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  return trailerOver(trailer->substr(0, end == 0 ? 0 : end + 2));
}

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
  // A piece at a time, so each wait has its own deadline: a client that
  // takes nothing loses the connection within the write time, while a slow
  // but steady one is given time for each piece it takes.
  const char* b = static_cast<const char*>(p);
  while (n > 0) {
    size_t k = std::min(n, Budget::kWritePiece);
    auto t0 = net::Clock::now();
    (void)nc_->SetWriteDeadline(budget_.WriteWait(t0));
    auto r = nc_->Write(b, k);
    budget_.WriteWaited(net::Clock::now() - t0, k);
    if (!r) {
      broken_ = true;
      broken_err_ = r.error();
      return std::unexpected(std::move(r.error()));
    }
    b += k;
    n -= k;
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
        budget_.WriteWaited({}, static_cast<uint64_t>(n));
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
        auto t0 = net::Clock::now();
        pollfd pfd{sock, POLLOUT, 0};
        int pr = ::poll(&pfd, 1, pollTimeout(budget_.WriteWait(t0), t0));
        budget_.WriteWaited(net::Clock::now() - t0, 0);
        if (pr == 0) {
          broken_ = true;
          broken_err_ = Error(ErrKind::Timeout, fmt::format("sendfile: {}", net::kTimeoutText));
          return std::unexpected(broken_err_);
        }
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
  (void)nc_->SetWriteDeadline(Budget::ErrorAnswer(net::Clock::now()));
  (void)nc_->Write(msg.data(), msg.size());
}

void Conn::lingerClose() {
  // Half-close first and read what the client still sends, so the answer
  // is not lost to a reset caused by unread input.
  if (tcp_ && !broken_) ::shutdown(tcp_->Fd(), SHUT_WR);
  (void)nc_->SetDeadline(Budget::Linger(net::Clock::now()));
  char tmp[8192];
  size_t total = 0;
  while (total < Budget::kLingerBytes) {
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
  // A chunk line or trailer beyond its limit ends the connection with its
  // own answer, whatever the handler made of the failed read.
  if (body_refusal_) {
    if (!w_.committed_) writeSimple(body_refusal_, "");
    return false;
  }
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
  budget_.Answered(net::Clock::now());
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
