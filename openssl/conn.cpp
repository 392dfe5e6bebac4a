/*
 * Runs a server-side TLS connection by letting OpenSSL work on two memory buffers while this code
 * moves their bytes to and from the network. Read, Write, Handshake and Close share one pattern:
 * locked makes a single OpenSSL call under the mutex and returns either a result or the kind of
 * follow-up needed, run does that follow-up without the mutex, and the loop repeats until the step
 * ends. When several threads need input, the first reads the network and the others wait on a
 * shared future for its outcome. Two callback thunks connect OpenSSL's certificate and server-name
 * hooks to records kept in the SSL's ex data.
 */
#include "openssl/conn.h"

#include <openssl/err.h>

#include <cerrno>
#include <climits>

#include "openssl/init.h"

namespace nuvaro::openssl {

namespace {

using namespace std::chrono_literals;

// Close waits no longer than this for its close_notify to go out.
constexpr auto kCloseFlushWait = 2s;
// A Write hands OpenSSL at most this much at a time, so a huge buffer never
// becomes one huge buffer of records.
constexpr size_t kWriteChunk = 256 * 1024;

Error eofError() { return Error(ErrKind::EndOfStream, std::string(net::kEOF)); }
// Shares its kind with eofError, so a caller that tests the kind sees both as the end of the
// stream; only the text differs.
Error unexpectedEOFError() { return Error(ErrKind::EndOfStream, "unexpected EOF"); }
Error connClosedError() { return Error(ErrKind::Closed, "connection closed"); }

::SSL* sslOfStore(X509_STORE_CTX* store) {
  return static_cast<::SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

// Finds the record through the ex data that Server or sni_cb_thunk stored. With no record,
// OpenSSL's own verdict is passed on unchanged.
int X_SSL_verify_cb(int ok, X509_STORE_CTX* store) {
  ::SSL* s = sslOfStore(store);
  auto* rec = s ? static_cast<SSL*>(SSL_get_ex_data(s, get_ssl_idx())) : nullptr;
  if (rec == nullptr) return ok;
  return ssl_verify_cb_thunk(rec, ok, store);
}

}  // namespace

// ------------------------------------------------------------------- SSL

SSL::~SSL() = default;

std::string SSL::GetServername() const {
  const char* name = SSL_get_servername(ssl_, TLSEXT_NAMETYPE_host_name);
  return name ? name : "";
}

Options SSL::GetOptions() const { return SSL_get_options(ssl_); }
Options SSL::SetOptions(Options o) { return SSL_set_options(ssl_, o); }
Options SSL::ClearOptions(Options o) { return SSL_clear_options(ssl_, o); }

void SSL::SetVerify(VerifyOptions o, VerifyCallback cb) {
  verify_cb_ = std::move(cb);
  // SSL_set_verify keeps the callback it had when given null, so X_SSL_verify_cb may still run
  // after the callback was cleared; the thunk then returns ok as it came.
  SSL_set_verify(ssl_, o, verify_cb_ ? X_SSL_verify_cb : nullptr);
}

// The callback is passed by value, so SetVerify moves from a copy and not from the member it is
// assigning to.
void SSL::SetVerifyMode(VerifyOptions o) { SetVerify(o, verify_cb_); }
void SSL::SetVerifyCallback(VerifyCallback cb) { SetVerify(VerifyMode(), std::move(cb)); }
VerifyOptions SSL::VerifyMode() const { return SSL_get_verify_mode(ssl_); }
void SSL::SetVerifyDepth(int depth) { SSL_set_verify_depth(ssl_, depth); }
int SSL::GetVerifyDepth() const { return SSL_get_verify_depth(ssl_); }
void SSL::SetSSLCtx(const Ctx& ctx) { SSL_set_SSL_CTX(ssl_, ctx.get()); }

// Called from inside OpenSSL's C code, through which no C++ exception may travel, hence the
// catch-all. A return of 1 accepts the certificate at hand and 0 rejects it, whatever OpenSSL
// itself had decided in ok.
int ssl_verify_cb_thunk(SSL* s, int ok, X509_STORE_CTX* store) {
  try {
    if (!s->verify_cb_) return ok;
    CertificateStoreCtx sc(store);
    return s->verify_cb_(ok == 1, sc) ? 1 : 0;
  } catch (...) {
    return 0;  // rejects this peer's certificate, nothing more
  }
}

int sni_cb_thunk(Ctx* c, ::SSL* s, int*, void*) {
  try {
    auto* cur = static_cast<SSL*>(SSL_get_ex_data(s, get_ssl_idx()));
    const auto& cb = c->sniCallback();
    // Without a record or a callback there is nobody to decide, so the handshake ends with a fatal
    // alert.
    if (cur == nullptr || !cb) return SSL_TLSEXT_ERR_ALERT_FATAL;
    // A fresh record without a verify callback takes the slot; the record it
    // replaces keeps it alive, and the connection keeps that one.
    auto rec = std::make_unique<SSL>(s);
    SSL* raw = rec.get();
    // Ownership is settled before the slot is switched, so the raw pointer stays valid even if the
    // callback throws. If this hook runs again, cur is the newest record, and the chain grows by
    // one without freeing a record in use.
    cur->next_ = std::move(rec);
    SSL_set_ex_data(s, get_ssl_idx(), raw);
    return cb(*raw);
  } catch (...) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
}

// ------------------------------------------------------------------ Conn

Conn::Conn(::SSL* ssl, std::shared_ptr<net::Conn> conn, std::shared_ptr<Ctx> ctx)
    : SSL(ssl), conn_(std::move(conn)), ctx_(std::move(ctx)) {}

Conn::~Conn() {
  // The order matters: the BIOs must be detached from the buffers while the SSL still holds them,
  // because SSL_free frees both.
  into_ssl_.Disconnect(SSL_get_rbio(ssl_));
  from_ssl_.Disconnect(SSL_get_wbio(ssl_));
  SSL_free(ssl_);
}

Result<std::shared_ptr<Conn>> Server(std::shared_ptr<net::Conn> conn, std::shared_ptr<Ctx> ctx) {
  ERR_clear_error();
  ::SSL* s = SSL_new(ctx->get());
  if (s == nullptr) return std::unexpected(errorFromErrorQueue());
  // From here the Conn owns s, and its destructor frees it on the failure path below as well.
  std::shared_ptr<Conn> c(new Conn(s, std::move(conn), ctx));
  if (ctx->GetMode() & SSL_MODE_RELEASE_BUFFERS) {
    c->into_ssl_.SetReleaseBuffers(true);
    c->from_ssl_.SetReleaseBuffers(true);
  }
  BIO* rb = c->into_ssl_.MakeCBIO();
  BIO* wb = rb ? c->from_ssl_.MakeCBIO() : nullptr;
  if (rb == nullptr || wb == nullptr) {
    if (rb) {
      // The SSL does not hold this BIO yet, so SSL_free would not reach it and it has to be freed
      // by hand.
      c->into_ssl_.Disconnect(rb);
      BIO_free(rb);
    }
    ERR_clear_error();
    return Err("failed to allocate memory BIO");
  }
  SSL_set_bio(s, rb, wb);  // the SSL owns both from here on
  // Conn has several bases, so its SSL part may sit at another address than the object. The cast
  // stores exactly the pointer type that the thunks read back from the void slot.
  SSL_set_ex_data(s, get_ssl_idx(), static_cast<SSL*>(c.get()));
  SSL_set_accept_state(s);
  return c;
}

// Makes one OpenSSL call and, if it did not finish, classifies the failure before the mutex is
// dropped, since SSL_get_error must see the SSL and this thread's error queue just as the call
// left them. A Handler of kind None means success, with the count in n.
Conn::Step Conn::locked(Op op, void* p, int n) {
  std::lock_guard lk(mtx_);
  // Shutdown is let through because Close sets the flag before it sends its own close_notify.
  if (op != Op::Shutdown && is_shutdown_) {
    Step st;
    st.h.kind = op == Op::Read    ? Handler::ClosedRead
                : op == Op::Write ? Handler::ClosedWrite
                                  : Handler::ClosedHandshake;
    return st;
  }
  // Whatever an earlier call left in this thread's queue must not be
  // mistaken for this call's failure.
  ERR_clear_error();
  errno = 0;
  int r = 0;
  switch (op) {
    case Op::Read:
      r = SSL_read(ssl_, p, n);
      break;
    case Op::Write:
      r = SSL_write(ssl_, p, n);
      break;
    case Op::Handshake:
      r = SSL_do_handshake(ssl_);
      break;
    case Op::Shutdown:
      r = SSL_shutdown(ssl_);
      break;
  }
  // Saved at once, before another call can overwrite errno.
  int sys = errno;
  // SSL_shutdown gives 0 when our close_notify is queued and the peer's not
  // seen yet: that is done as far as we are concerned.
  if (r > 0 || (op == Op::Shutdown && r == 0)) return {r, {}};
  return {0, getErrorHandler(r, sys)};
}

Conn::Handler Conn::getErrorHandler(int ret, int sys) {
  Handler h;
  switch (SSL_get_error(ssl_, ret)) {
    case SSL_ERROR_WANT_READ:
      // mtx_ guards this future, which decides who reads. Of two threads that both want input, the
      // first finds it empty, creates it and becomes OwnRead; the second finds it set and becomes
      // WaitRead.
      if (want_read_future_) {
        h.kind = Handler::WaitRead;
        h.fut = want_read_future_;
      } else {
        h.kind = Handler::OwnRead;
        h.fut = NewFuture<Outcome>();
        want_read_future_ = h.fut;
      }
      return h;
    case SSL_ERROR_WANT_WRITE:
      h.kind = Handler::Flush;
      return h;
    case SSL_ERROR_SYSCALL:
      h.kind = Handler::Fail;
      // Causes are tried from the most to the least specific: a queued OpenSSL error, then errno
      // when the call gave -1, then fixed texts. A result of -1 with errno 0 says there was no
      // system error, and a result of 0 counts as an EOF the protocol does not allow.
      if (ERR_peek_error() != 0)
        h.err = errorFromErrorQueue();
      else if (ret == -1)
        h.err = sys != 0 ? Error(ErrKind::Other, ErrnoText(sys), sys) : Error("ssl: I/O error with no system error");
      else if (ret != 0)
        h.err = errorFromErrorQueue();
      else
        h.err = Error("protocol-violating EOF");
      return h;
    case SSL_ERROR_ZERO_RETURN:
      h.kind = Handler::ZeroReturn;
      return h;
    default:
      h.kind = Handler::Fail;
      h.err = errorFromErrorQueue();
      return h;
  }
}

// Must be called without mtx_, since it may block on the network and some paths lock it again.
// TryAgain tells the caller to repeat its OpenSSL call; it does not promise that this caller will
// find data.
Outcome Conn::run(Handler& h, Op op) {
  auto result = [](const Result<void>& r) {
    return r ? Outcome{Outcome::TryAgain, {}} : Outcome{Outcome::Failed, r.error()};
  };
  switch (h.kind) {
    case Handler::OwnRead: {
      // Our own output (a handshake flight, an alert) must reach the peer
      // before we wait for its answer.
      (void)flushOutputBuffer();
      Outcome o;
      if (op == Op::Shutdown) {
        // Close never waits for the peer's input.
        o = Outcome{Outcome::TryAgain, {}};
      } else {
        o = result(fillInputBuffer());
      }
      {
        // The future leaves the member before it is fulfilled, so a woken thread that needs still
        // more input creates a new one and does not find the finished one. Every path through this
        // case must reach Set, or the waiters would hang.
        std::lock_guard lk(mtx_);
        want_read_future_.reset();
      }
      h.fut->Set(o);
      return o;
    }
    case Handler::WaitRead:
      (void)flushOutputBuffer();
      // Close can run on the very thread that has to fulfil this future, by way of
      // fillInputBuffer, so waiting here could block it forever.
      if (op == Op::Shutdown) return Outcome{Outcome::TryAgain, {}};
      return h.fut->Get();
    case Handler::Flush:
      return result(flushOutputBuffer());
    case Handler::Fail:
      return Outcome{Outcome::Failed, h.err};
    case Handler::ZeroReturn:
      (void)Close();
      return Outcome{Outcome::UnexpectedEOF, unexpectedEOFError()};
    case Handler::ClosedRead:
      return Outcome{Outcome::Failed, eofError()};
    case Handler::ClosedWrite:
      return Outcome{Outcome::Failed, connClosedError()};
    case Handler::ClosedHandshake:
      return Outcome{Outcome::UnexpectedEOF, unexpectedEOFError()};
    case Handler::None:
      break;
  }
  return Outcome{Outcome::TryAgain, {}};
}

// Returns once at least one byte has arrived; reads of zero bytes are repeated. At the end of the
// stream it closes the connection, and if that succeeds the caller retries, meets is_shutdown_ in
// locked and gets the closed result for its operation.
Result<void> Conn::fillInputBuffer() {
  for (;;) {
    auto r = into_ssl_.ReadFromOnce(*conn_);
    if (r) {
      if (*r > 0) return {};
      continue;
    }
    if (r.error().kind == ErrKind::EndOfStream) {
      into_ssl_.MarkEOF();
      return Close();
    }
    return std::unexpected(r.error());
  }
}

Result<void> Conn::flushOutputBuffer() {
  auto r = from_ssl_.WriteTo(*conn_);
  if (!r) return std::unexpected(r.error());
  return {};
}

// The result is dropped so that a Read that already has its bytes does not fail because of pending
// output.
void Conn::tryFlush() { (void)from_ssl_.TryWriteTo(*conn_); }

Result<size_t> Conn::Read(void* p, size_t n) {
  // Answered before the lock and the shutdown check, so an empty read succeeds even after Close.
  if (n == 0) return size_t{0};
  int want = n > INT_MAX ? INT_MAX : static_cast<int>(n);
  for (;;) {
    Step st = locked(Op::Read, p, want);
    if (st.h.kind == Handler::None) {
      tryFlush();
      return static_cast<size_t>(st.n);
    }
    Outcome o = run(st.h, Op::Read);
    if (o.code == Outcome::TryAgain) continue;
    // An alert we queued (a failed handshake) is worth a try to deliver.
    tryFlush();
    // A close_notify from the peer and a Read after Close end in the same error for the caller.
    if (o.code == Outcome::UnexpectedEOF) return std::unexpected(eofError());
    return std::unexpected(std::move(o.err));
  }
}

// Sends the data in chunks and flushes each one before the next: 600 KiB go out as 256, 256 and
// 88. On failure done holds the bytes OpenSSL had accepted, including a chunk whose flush then
// failed, so it is no proof of delivery.
Result<size_t> Conn::Write(const void* p, size_t n, size_t* done) {
  const char* b = static_cast<const char*>(p);
  size_t written = 0;
  while (written < n) {
    int chunk = static_cast<int>(std::min(n - written, kWriteChunk));
    int got = 0;
    for (;;) {
      // A retry passes the same pointer and length again, as OpenSSL demands by default for a
      // repeated SSL_write.
      Step st = locked(Op::Write, const_cast<char*>(b + written), chunk);
      if (st.h.kind == Handler::None) {
        got = st.n;
        break;
      }
      Outcome o = run(st.h, Op::Write);
      if (o.code == Outcome::TryAgain) continue;
      if (done) *done = written;
      return std::unexpected(std::move(o.err));
    }
    written += static_cast<size_t>(got);
    if (auto f = flushOutputBuffer(); !f) {
      if (done) *done = written;
      return std::unexpected(f.error());
    }
  }
  if (done) *done = written;
  return written;
}

Result<void> Conn::Handshake() {
  Outcome o;
  for (;;) {
    Step st = locked(Op::Handshake, nullptr, 0);
    if (st.h.kind == Handler::None) {
      // Leaving the loop with TryAgain stands for success here, because any other way out carries
      // a different code.
      o = Outcome{Outcome::TryAgain, {}};
      break;
    }
    o = run(st.h, Op::Handshake);
    if (o.code != Outcome::TryAgain) break;
  }
  tryFlush();
  if (o.code == Outcome::TryAgain) return {};
  return std::unexpected(std::move(o.err));
}

// The flag is set under the lock first, so one caller does the work and later ones return success
// at once, perhaps before the first has finished. The lock is released before shutdownLoop,
// because locked takes the same non-recursive mutex.
Result<void> Conn::Close() {
  {
    std::lock_guard lk(mtx_);
    if (is_shutdown_) return {};
    is_shutdown_ = true;
  }
  ErrorGroup g;
  g.Add(shutdownLoop());
  // Runs even if the TLS shutdown failed, so an error there does not leave the network connection
  // open.
  g.Add(conn_->Close());
  return g.Finalize();
}

Result<void> Conn::shutdownLoop() {
  for (int tries = 0;;) {
    Step st = locked(Op::Shutdown, nullptr, 0);
    if (st.h.kind == Handler::None) {
      // A peer that stopped reading must not hold Close up.
      (void)conn_->SetWriteDeadline(net::Clock::now() + kCloseFlushWait);
      auto r = from_ssl_.WriteToWithin(*conn_, std::chrono::duration_cast<std::chrono::milliseconds>(kCloseFlushWait));
      if (!r) return std::unexpected(r.error());
      return {};
    }
    Outcome o = run(st.h, Op::Shutdown);
    if (o.code == Outcome::UnexpectedEOF) return {};
    if (o.code == Outcome::Failed) return std::unexpected(std::move(o.err));
    // The first TryAgain leads to one more SSL_shutdown call; a second one ends the loop with an
    // error, so Close cannot spin.
    if (++tries >= 2) return Err("shutdown requested a third time?");
  }
}

// ------------------------------------------- certificates, session, cipher

Result<std::shared_ptr<Certificate>> Conn::PeerCertificate() {
  std::lock_guard lk(mtx_);
  if (is_shutdown_) return std::unexpected(connClosedError());
  // This call returns a reference of its own, handed over with true. The chain entries below are
  // borrowed from the SSL, so they are passed with false and a pointer that keeps this connection
  // alive.
  X509* x = SSL_get1_peer_certificate(ssl_);
  if (x == nullptr) return Err("no peer certificate found");
  return std::make_shared<Certificate>(x, true);
}

Result<std::vector<std::shared_ptr<Certificate>>> Conn::PeerCertificateChain() {
  std::lock_guard lk(mtx_);
  if (is_shutdown_) return std::unexpected(connClosedError());
  // On a server OpenSSL leaves the peer's own certificate out of this chain, so the result can be
  // empty although PeerCertificate succeeds.
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl_);
  if (chain == nullptr) return Err("no peer certificates found");
  std::vector<std::shared_ptr<Certificate>> out;
  int n = sk_X509_num(chain);
  for (int i = 0; i < n; ++i)
    out.push_back(std::make_shared<Certificate>(sk_X509_value(chain, i), false, shared_from_this()));
  return out;
}

openssl::ConnectionState Conn::ConnectionState() {
  openssl::ConnectionState st;
  // The two lookups lock separately and report separately, so a Close in between can leave a
  // certificate next to a chain error.
  if (auto c = PeerCertificate())
    st.Certificate = *c;
  else
    st.CertificateError = c.error();
  if (auto ch = PeerCertificateChain())
    st.CertificateChain = *ch;
  else
    st.CertificateChainError = ch.error();
  st.SessionReused = SessionReused();
  return st;
}

Result<void> Conn::VerifyHostname(std::string_view host) {
  auto c = PeerCertificate();
  if (!c) return std::unexpected(c.error());
  return (*c)->VerifyHostname(host);
}

openssl::VerifyResult Conn::VerifyResult() const { return SSL_get_verify_result(ssl_); }
bool Conn::SessionReused() const { return SSL_session_reused(ssl_) == 1; }

Result<std::string> Conn::CurrentCipher() const {
  const SSL_CIPHER* c = SSL_get_current_cipher(ssl_);
  const char* name = c ? SSL_CIPHER_get_name(c) : nullptr;
  if (name == nullptr) return Err("session not established");
  return std::string(name);
}

Result<std::string> Conn::GetSession() const {
  SSL_SESSION* sess = SSL_get1_session(ssl_);
  if (sess == nullptr) return Err("failed to get session");
  // The first call only measures, the second writes. It moves p past the end of the data, which is
  // why a separate pointer is used. The session reference is released before the lengths are
  // compared, so both returns below are balanced.
  int len = i2d_SSL_SESSION(sess, nullptr);
  std::string out(len > 0 ? static_cast<size_t>(len) : 0, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  int len2 = len > 0 ? i2d_SSL_SESSION(sess, &p) : len;
  SSL_SESSION_free(sess);
  if (len <= 0 || len2 != len) return Err("session had different lengths");
  return out;
}

Result<void> Conn::SetTlsExtHostName(std::string_view name) {
  // A string_view need not end in a zero byte, which the C call requires, hence the copy.
  std::string n(name);
  ERR_clear_error();
  if (SSL_set_tlsext_host_name(ssl_, n.c_str()) == 0) return std::unexpected(errorFromErrorQueue());
  return {};
}

}  // namespace nuvaro::openssl
