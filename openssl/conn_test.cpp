/*
 * Drives real TLS connections over loopback, with the server side under test and a blocking client
 * on the other end. Session builds the pair and puts a counting wrapper between the server
 * connection and its socket, so tests can see how many network reads run and whether a write is
 * stuck. Tests that need both ends to move put one of them on another thread with std::async. They
 * cover the handshake, end of stream, deadlines, concurrent readers, closing, callbacks, ticket
 * resumption and the listener.
 */
#include "openssl/conn.h"

#include <openssl/err.h>
#include <openssl/sslerr.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "openssl/listener.h"
#include "openssl/tls_test_util.h"
#include "platform/net/tcp.h"

namespace nuvaro::openssl {
namespace {

using namespace std::chrono_literals;
using tlstest::TestMaterial;
using tlstest::TlsClient;

// Each call builds a new context with the RSA test certificate, so a test can set callbacks on its
// own without affecting the others.
std::shared_ptr<Ctx> ServerCtx() {
  const auto& m = TestMaterial();
  auto ctx = NewCtxWithVersion(AnyVersion);
  EXPECT_TRUE(ctx);
  EXPECT_TRUE((*ctx)->UseCertificate(*LoadCertificateFromPEM(m.Read("rsa.crt"))));
  EXPECT_TRUE((*ctx)->UsePrivateKey(*LoadPrivateKeyFromPEM(m.Read("rsa.key"))));
  return *ctx;
}

// Counts the network reads a connection makes and how many run at once.
class CountingConn final : public net::Conn {
 public:
  explicit CountingConn(std::shared_ptr<net::Conn> c) : c_(std::move(c)) {}
  std::atomic<int> reads{0}, in_flight{0}, max_in_flight{0};
  Result<size_t> Read(void* p, size_t n) override {
    ++reads;
    int now = ++in_flight;
    int prev = max_in_flight.load();
    // Raises the maximum without a lock. A failed exchange reloads prev, so if another thread has
    // stored 2 while this one holds now = 1, the loop ends and the 2 stays.
    while (now > prev && !max_in_flight.compare_exchange_weak(prev, now)) {}
    auto r = c_->Read(p, n);
    --in_flight;
    return r;
  }
  // True while a blocking Write is inside the wrapped connection;
  // CloseIsBoundedWhenThePeerStopsReading polls it. TryWrite does not touch it.
  std::atomic<bool> writing{false};
  Result<size_t> Write(const void* p, size_t n, size_t* done = nullptr) override {
    writing = true;
    auto r = c_->Write(p, n, done);
    writing = false;
    return r;
  }
  Result<size_t> TryWrite(const void* p, size_t n) override { return c_->TryWrite(p, n); }
  Result<void> Close() override { return c_->Close(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  Result<void> SetDeadline(net::Time t) override { return c_->SetDeadline(t); }
  Result<void> SetReadDeadline(net::Time t) override { return c_->SetReadDeadline(t); }
  Result<void> SetWriteDeadline(net::Time t) override { return c_->SetWriteDeadline(t); }

 private:
  std::shared_ptr<net::Conn> c_;
};

// One loopback TLS connection: our server side and a blocking client.
struct Session {
  std::shared_ptr<net::Listener> ln;
  std::shared_ptr<CountingConn> tcp;
  std::shared_ptr<Conn> server;
  TlsClient client;

  explicit Session(std::shared_ptr<Ctx> ctx = ServerCtx()) {
    // Port 0 lets the system pick a free port, which the client then dials.
    auto l = net::Listen("tcp", "127.0.0.1:0");
    EXPECT_TRUE(l);
    ln = *l;
    // Dialling before Accept works on one thread, because the system completes the TCP connection
    // while it waits in the listen queue.
    EXPECT_TRUE(client.Dial(ln->Port()));
    auto c = ln->Accept();
    EXPECT_TRUE(c);
    tcp = std::make_shared<CountingConn>(*c);
    auto s = Server(tcp, ctx);
    EXPECT_TRUE(s) << s.error().msg;
    server = *s;
  }
  // Runs both handshakes; false when either fails.
  bool Establish(TlsClient::Options o = {}) {
    // The client needs its own thread, since each side's handshake blocks until the other side
    // answers.
    auto cl = std::async(std::launch::async, [&] { return client.Handshake(o); });
    auto hs = server->Handshake();
    bool ok = cl.get();
    // Both results count: in TLS 1.3 the client can finish its handshake before the server has
    // judged the client's certificate.
    return ok && hs.has_value();
  }
  // A round trip, so the client has read everything the handshake sent.
  void RoundTrip() {
    ASSERT_TRUE(client.Write("x"));
    char b[8];
    ASSERT_TRUE(server->Read(b, sizeof b));
    ASSERT_TRUE(server->Write("y", 1));
    ASSERT_EQ(client.ReadN(1), "y");
  }
};

// Handshake is never called on the server here: its first SSL_read, in accept state, performs it.
// Each protocol version is pinned in turn, as the message flow differs between them.
TEST(Conn, FirstReadCarriesTheHandshake) {
  for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version);
    Session s;
    auto client = std::async(std::launch::async, [&] {
      TlsClient::Options o;
      o.min_version = o.max_version = version;
      // Returning the error text as the result makes a failed client handshake show its cause in
      // the comparison with "pong".
      if (!s.client.Handshake(o)) return s.client.err;
      s.client.Write("ping");
      std::string got = s.client.ReadN(4);
      s.client.Shutdown();
      return got;
    });
    char buf[64];
    auto n = s.server->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().msg;
    EXPECT_EQ(std::string(buf, *n), "ping");
    EXPECT_EQ(SSL_version(s.server->get()), version);
    ASSERT_TRUE(s.server->Write("pong", 4));
    EXPECT_EQ(client.get(), "pong");

    auto cipher = s.server->CurrentCipher();
    ASSERT_TRUE(cipher);
    EXPECT_FALSE(cipher->empty());
    auto sess = s.server->GetSession();
    ASSERT_TRUE(sess) << sess.error().msg;
    EXPECT_FALSE(sess->empty());
    EXPECT_FALSE(s.server->SessionReused());
    EXPECT_EQ(s.server->PeerCertificate().error().msg, "no peer certificate found");
    EXPECT_EQ(s.server->RemoteAddr(), s.tcp->RemoteAddr());

    // The client's close_notify: end of stream, then the connection is shut.
    n = s.server->Read(buf, sizeof buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().kind, ErrKind::EndOfStream);
    auto w = s.server->Write("late", 4);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().msg, "connection closed");
    EXPECT_EQ(s.server->PeerCertificate().error().msg, "connection closed");
    // The peer's close_notify has already closed the connection, so this further Close must
    // succeed without another network read.
    int reads = s.tcp->reads;
    EXPECT_TRUE(s.server->Close());
    EXPECT_EQ(s.tcp->reads, reads);
  }
}

TEST(Conn, EmptyCallsNeverReachOpenSSL) {
  Session s;
  char b[1];
  // The first round runs on an open connection, the second after Close. Empty calls return before
  // the shutdown check, so both rounds expect the same success.
  for (int round = 0; round < 2; ++round) {
    auto r = s.server->Read(b, 0);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    auto w = s.server->Write(b, 0);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, 0u);
    EXPECT_EQ(s.tcp->reads, 0);
    (void)s.server->Close();
  }
}

// The client drops TCP without a close_notify. The server's network read hits the end of the
// stream, closes the connection and retries, so Read reports an ordinary end of stream and a later
// Write finds it closed.
TEST(Conn, BareTCPCloseEndsTheStream) {
  Session s;
  ASSERT_TRUE(s.Establish());
  s.RoundTrip();
  s.client.CloseTCP();
  char b[8];
  auto n = s.server->Read(b, sizeof b);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().kind, ErrKind::EndOfStream) << n.error().msg;
  EXPECT_EQ(s.server->Write("z", 1).error().msg, "connection closed");
  n = s.server->Read(b, sizeof b);
  EXPECT_EQ(n.error().kind, ErrKind::EndOfStream);
}

TEST(Conn, ReadDeadlineLeavesTheConnectionOpen) {
  Session s;
  ASSERT_TRUE(s.Establish());
  ASSERT_TRUE(s.server->SetReadDeadline(net::Clock::now() + 100ms));
  char b[16];
  auto start = net::Clock::now();
  auto n = s.server->Read(b, sizeof b);
  ASSERT_FALSE(n);
  // A timeout passes through as a failure of this one Read; it does not mark the connection as
  // shut, which the rest of the test relies on.
  EXPECT_EQ(n.error().kind, ErrKind::Timeout);
  EXPECT_LT(net::Clock::now() - start, 3s);

  ASSERT_TRUE(s.client.Write("later"));
  // The old deadline has passed, so it must be lifted or the next network read would time out as
  // well.
  ASSERT_TRUE(s.server->SetReadDeadline(net::NoDeadline));
  n = s.server->Read(b, sizeof b);
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(std::string(b, *n), "later");
}

TEST(Conn, CloseFromAnotherThreadEndsABlockedRead) {
  Session s;
  ASSERT_TRUE(s.Establish());
  s.RoundTrip();
  auto reading = std::async(std::launch::async, [&] {
    char b[16];
    return s.server->Read(b, sizeof b);
  });
  // Gives the reader time to block in the network read; the zero wait below confirms that it has
  // not returned.
  std::this_thread::sleep_for(100ms);
  ASSERT_EQ(reading.wait_for(0ms), std::future_status::timeout);
  EXPECT_TRUE(s.server->Close());
  ASSERT_EQ(reading.wait_for(5s), std::future_status::ready);
  auto r = reading.get();
  ASSERT_FALSE(r);
  // The kind is Closed, not EndOfStream: the reader was already inside the network read, whose own
  // error is passed on. A Read started after Close would give the end of the stream.
  EXPECT_EQ(r.error().kind, ErrKind::Closed) << r.error().msg;
  // The client got our close_notify.
  EXPECT_EQ(s.client.ReadEndCode(), SSL_ERROR_ZERO_RETURN);
}

TEST(Conn, StaleErrorQueueEntryDoesNotBreakARead) {
  Session s;
  ASSERT_TRUE(s.Establish());
  // The error is raised on the thread that then reads, because OpenSSL keeps one queue per thread.
  // If locked did not clear it, SSL_get_error would take it for a failure of this read and not ask
  // for more input.
  auto reading = std::async(std::launch::async, [&]() -> Result<std::string> {
    // Left behind by some earlier, unrelated OpenSSL call on this thread.
    ERR_raise(ERR_LIB_SSL, SSL_R_BAD_LENGTH);
    char b[16];
    auto n = s.server->Read(b, sizeof b);
    if (!n) return std::unexpected(n.error());
    return std::string(b, *n);
  });
  // Delays the data so that the first SSL_read probably finds none and has to go through
  // SSL_get_error.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(s.client.Write("hi"));
  auto r = reading.get();
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(*r, "hi");
}

TEST(Conn, ReadBufferGoneIsAnErrorNotZeroBytes) {
  Session s;
  ASSERT_TRUE(s.Establish());
  // The read BIO finds no buffer: OpenSSL reports a system error without one.
  s.server->inbound().Disconnect(SSL_get_rbio(s.server->get()));
  char b[8];
  auto n = s.server->Read(b, sizeof b);
  ASSERT_FALSE(n);
  // This text needs an SSL result of -1, an empty error queue and errno 0, which is why locked
  // resets errno before the call.
  EXPECT_EQ(n.error().msg, "ssl: I/O error with no system error");
}

// One reader does the network read and the other waits on its future. The "a" wakes both: one gets
// it, the other finds nothing left, becomes the new reader and gets "b".
TEST(Conn, OneNetworkReadForConcurrentReaders) {
  Session s;
  ASSERT_TRUE(s.Establish());
  s.RoundTrip();
  auto reader = [&] {
    char b[16];
    auto n = s.server->Read(b, sizeof b);
    return n ? std::string(b, *n) : "error: " + n.error().msg;
  };
  auto r1 = std::async(std::launch::async, reader);
  auto r2 = std::async(std::launch::async, reader);
  std::this_thread::sleep_for(100ms);
  // Both readers have had time to start, yet a single read is running on the socket.
  EXPECT_EQ(s.tcp->in_flight, 1);
  ASSERT_TRUE(s.client.Write("a"));
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(s.client.Write("b"));
  // Either thread may win the first byte, so the results are compared as a set.
  std::set<std::string> got{r1.get(), r2.get()};
  EXPECT_EQ(got, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(s.tcp->max_in_flight, 1);
}

TEST(Conn, CloseBeforeTheHandshake) {
  Session s;
  auto r = s.server->Close();
  // OpenSSL refuses SSL_shutdown before the handshake is done, and Close passes that error on.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg.rfind("ssl errors: ", 0), 0u);
  EXPECT_NE(r.error().msg.find("shutdown while in init"), std::string::npos) << r.error().msg;
  // The TCP connection is closed all the same.
  char b;
  // A result of 0 from recv is the orderly end of a TCP stream.
  EXPECT_EQ(recv(s.client.Fd(), &b, 1, 0), 0);
  // The flag was set by the first call, so the second returns success in spite of the earlier
  // error.
  EXPECT_TRUE(s.server->Close());
}

TEST(Conn, CloseIsBoundedWhenThePeerStopsReading) {
  Session s;
  ASSERT_TRUE(s.Establish());
  s.RoundTrip();
  auto writing = std::async(std::launch::async, [&] {
    // 64 MiB are meant to be far more than the socket buffers hold, so with a client that does not
    // read the write must block.
    std::string big(64 << 20, 'w');
    return s.server->Write(big.data(), big.size());
  });
  // Wait until the network write is stuck on the full socket.
  int still = 0;
  // Wants five samples in a row, 50 ms apart, that find the write in progress; one sample outside
  // a write starts the count again. The loop gives up after 200 samples, about 10 seconds.
  for (int i = 0; i < 200 && still < 5; ++i) {
    std::this_thread::sleep_for(50ms);
    still = s.tcp->writing ? still + 1 : 0;
  }
  ASSERT_EQ(still, 5) << "the write should block";
  auto start = net::Clock::now();
  (void)s.server->Close();
  auto took = net::Clock::now() - start;
  // Close allows its flush two seconds, so the accepted range of one to five seconds leaves room
  // on both sides for a slow machine.
  EXPECT_GE(took, 1s) << "Close should have waited for the stuck flush a while";
  EXPECT_LT(took, 5s);
  ASSERT_EQ(writing.wait_for(5s), std::future_status::ready);
  // Closing the TCP connection must release the stuck writer with an error.
  EXPECT_FALSE(writing.get());
}

TEST(Conn, HandshakeFailuresStayWithTheirConnection) {
  struct Case {
    const char* name;
    std::function<void(Session&)> client;
    std::string client_err;  // part of the client's error, when it runs a handshake
  } cases[] = {
      {"plain HTTP on the TLS port", [](Session& s) { (void)!write(s.client.Fd(), "GET / HTTP/1.0\r\n\r\n", 18); }, ""},
      {"protocol too old",
       [](Session& s) {
         TlsClient::Options o;
         o.min_version = o.max_version = TLS1_1_VERSION;
         EXPECT_FALSE(s.client.Handshake(o));
       },
       "alert"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    auto cl = std::async(std::launch::async, [&] { c.client(s); });
    char b[16];
    // Read runs the handshake, so the handshake's failure comes back as the Read error. The "ssl
    // errors: " prefix shows that it was taken from OpenSSL's queue.
    auto n = s.server->Read(b, sizeof b);
    cl.get();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().msg.rfind("ssl errors: ", 0), 0u) << n.error().msg;
    // The alert reached the client.
    if (!c.client_err.empty()) {
      // The alert gets out because Read makes one more attempt to flush before it returns its
      // error.
      EXPECT_NE(s.client.err.find(c.client_err), std::string::npos) << s.client.err;
    }
  }
  // Still serving.
  Session ok;
  EXPECT_TRUE(ok.Establish());
}

TEST(Conn, PeerCertificates) {
  const auto& m = TestMaterial();
  TlsClient::Options with_cert;
  with_cert.cert = m.Path("client.crt").string();
  with_cert.key = m.Path("client.key").string();
  struct Case {
    const char* name;
    VerifyCallback cb;
    bool ok;
  } cases[] = {
      {"callback accepts a self-signed client", [](bool, CertificateStoreCtx&) { return true; }, true},
      {"callback refuses", [](bool, CertificateStoreCtx&) { return false; }, false},
      {"callback fault fails the handshake only",
       [](bool, CertificateStoreCtx&) -> bool { throw std::runtime_error("boom"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = ServerCtx();
    // VerifyPeer makes the server ask for a client certificate; the callback's answer then
    // replaces OpenSSL's own verdict, which is how a self-signed one can pass.
    ctx->SetVerify(VerifyPeer, c.cb);
    Session s(ctx);
    EXPECT_EQ(s.Establish(with_cert), c.ok);
    // The rows that refuse end here, as there is no established connection to question.
    if (!c.ok) continue;
    auto cert = s.server->PeerCertificate();
    ASSERT_TRUE(cert) << cert.error().msg;
    EXPECT_EQ((*cert)->GetSubjectName()->GetEntry(NID_commonName).first, "client.test");
    EXPECT_TRUE(s.server->VerifyHostname("client.test"));
    EXPECT_FALSE(s.server->VerifyHostname("other.test"));
    auto st = s.server->ConnectionState();
    EXPECT_TRUE(st.Certificate);
    EXPECT_FALSE(st.CertificateChainError);
    // Borrowed chain entries keep the connection alive.
    auto chain = s.server->PeerCertificateChain();
    ASSERT_TRUE(chain);
    // A weak pointer watches the connection without keeping it alive itself.
    std::weak_ptr<Conn> weak = s.server;
    auto keep = *chain;
    s.RoundTrip();
    (void)s.server->Close();
    s.server.reset();
    // Each chain entry holds a shared pointer to the connection. If there are entries it must
    // survive the reset above, and if the chain is empty nothing holds it and it must be gone.
    EXPECT_EQ(weak.expired(), keep.empty());
    // Reads from the borrowed certificates after the test has dropped its own pointer, which works
    // because the entries still hold the connection.
    for (auto& x : keep) EXPECT_NE(x->GetSerialNumberHex(), "");
  }
}

TEST(Conn, ServerNameCallback) {
  struct Case {
    const char* name;
    std::function<SSLTLSExtErr(SSL&)> cb;
    bool ok;
  } cases[] = {
      {"accepts", [](SSL&) { return SSLTLSExtErrOK; }, true},
      {"refuses", [](SSL&) { return SSLTLSExtErrAlertFatal; }, false},
      {"fault fails the handshake only", [](SSL&) -> SSLTLSExtErr { throw std::runtime_error("boom"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = ServerCtx();
    std::string seen;
    // Notes the name first and then lets the row decide, so the name can be checked even where the
    // row refuses or throws.
    ctx->SetTLSExtServernameCallback([&](SSL& ssl) {
      seen = ssl.GetServername();
      return c.cb(ssl);
    });
    Session s(ctx);
    TlsClient::Options o;
    o.sni = "files.example";
    EXPECT_EQ(s.Establish(o), c.ok);
    EXPECT_EQ(seen, "files.example");
    if (c.ok) {
      // The callback was given a fresh record, not the server object, but both wrap the same
      // OpenSSL handle and so give the same name.
      EXPECT_EQ(s.server->GetServername(), "files.example");
    }
  }
  // No callback: none installed, the handshake goes on.
  auto ctx = ServerCtx();
  // With a null callback no hook may be installed: the thunk would answer a missing callback with
  // a fatal alert, and the handshake below would fail.
  ctx->SetTLSExtServernameCallback(nullptr);
  Session s(ctx);
  TlsClient::Options o;
  o.sni = "files.example";
  EXPECT_TRUE(s.Establish(o));
}

// Gives out a single fixed key that neither expires nor asks for renewal, and counts lookups so a
// test can tell that a ticket was presented.
class OneKey : public TicketKeyManager {
 public:
  std::shared_ptr<TicketKey> key;
  std::atomic<int> lookups{0};
  OneKey() {
    key = std::make_shared<TicketKey>();
    key->Name.fill(3);
    key->CipherKey.assign(32, 'c');
    key->HMACKey.assign(32, 'h');
  }
  std::shared_ptr<const TicketKey> Current() override { return key; }
  bool Expired(const TicketName&) override { return false; }
  std::shared_ptr<const TicketKey> Lookup(const TicketName& n) override {
    ++lookups;
    // An unknown ticket name gives null, so only tickets made under this key are found.
    return n == key->Name ? key : nullptr;
  }
  std::shared_ptr<const TicketKey> New() override { return key; }
  bool ShouldRenew(const TicketName&) override { return false; }
};

TEST(Conn, TicketStoreResumesSessions) {
  auto ctx = ServerCtx();
  auto keys = std::make_shared<OneKey>();
  auto store = std::make_shared<TicketStore>();
  store->CipherCtx.Cipher = EVP_aes_256_cbc();
  store->DigestCtx.Digest = EVP_sha256();
  store->Keys = keys;
  ctx->SetTicketStore(store);
  ctx->SetSessionCacheMode(SSL_SESS_CACHE_OFF);  // resumption by ticket only

  TlsClient::Options o;
  // In TLS 1.2 the ticket arrives within the handshake itself, so the client's session already
  // carries it once Establish returns.
  o.min_version = o.max_version = TLS1_2_VERSION;
  SSL_SESSION* sess = nullptr;
  {
    Session s(ctx);
    ASSERT_TRUE(s.Establish(o));
    s.RoundTrip();
    // Takes a reference of its own, so the session outlives this connection; it is released at the
    // end of the test.
    sess = SSL_get1_session(s.client.ssl());
    ASSERT_NE(sess, nullptr);
    EXPECT_TRUE(SSL_SESSION_has_ticket(sess));
    s.client.Shutdown();  // a session ended without close_notify is not resumed
  }
  {
    Session s(ctx);
    o.session = sess;
    ASSERT_TRUE(s.Establish(o));
    // With the session cache off, reuse shows that the server recovered the session from the
    // ticket, and the lookup count below confirms that the key was asked for.
    EXPECT_TRUE(s.server->SessionReused());
    EXPECT_GE(keys->lookups, 1);
  }
  SSL_SESSION_free(sess);
}

TEST(Listener, ListenAndAccept) {
  auto ctx = ServerCtx();
  // Find a free port, then ask for it without a context.
  int port;
  {
    // The probe exists only within this block, so its port can be asked for again afterwards.
    auto probe = net::Listen("tcp", "127.0.0.1:0");
    port = (*probe)->Port();
  }
  // The refused call must not leave the port taken, since the next Listen asks for the same one.
  auto none = Listen("tcp", fmt::format("127.0.0.1:{}", port), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "no ssl context provided");
  auto ln = Listen("tcp", fmt::format("127.0.0.1:{}", port), ctx);
  ASSERT_TRUE(ln) << ln.error().msg;
  EXPECT_EQ((*ln)->Addr(), fmt::format("127.0.0.1:{}", port));

  auto busy = Listen("tcp", fmt::format("127.0.0.1:{}", port), ctx);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().msg, fmt::format("listen tcp 127.0.0.1:{}: bind: address already in use", port));

  // A client that connects and sends nothing still yields a connection.
  TlsClient silent;
  ASSERT_TRUE(silent.Dial(port));
  // Accept returns without a handshake, which waits for the first Read, so a silent client cannot
  // hold up the accept loop.
  auto c = (*ln)->Accept();
  ASSERT_TRUE(c) << c.error().msg;
  EXPECT_NE(std::dynamic_pointer_cast<Conn>(*c), nullptr);
  EXPECT_EQ(std::dynamic_pointer_cast<Conn>(*c)->UnderlyingConn()->RemoteAddr(), (*c)->RemoteAddr());

  auto accepting = std::async(std::launch::async, [&] { return (*ln)->Accept(); });
  // Gives the other thread time to block in Accept, so that Close has to wake it and not just
  // refuse a later call.
  std::this_thread::sleep_for(50ms);
  ASSERT_TRUE((*ln)->Close());
  auto r = accepting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::Closed);
}

}  // namespace
}  // namespace nuvaro::openssl
