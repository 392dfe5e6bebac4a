// The connection loop against raw sockets and curl on loopback.

#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <atomic>
#include <future>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "platform/http/http_test_util.h"
#include "platform/http/util.h"
#include "tests/support/tempdir.h"

namespace nuvaro::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;
using testing::Do;
using testing::Get;
using testing::Sh;
using testing::TestServer;

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& ch : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Routes most tests share.
std::shared_ptr<Router> TestRouter(std::atomic<int>* reads = nullptr) {
  auto r = std::make_shared<Router>();
  r->GET("/hello", [](Context& c) { c.String(200, "hello"); });
  r->HEAD("/hello", [](Context& c) { c.String(200, "hello"); });
  // Reads the whole body and answers its length.
  r->POST("/echo-len", [reads](Context& c) {
    if (reads) ++*reads;
    auto b = c.Req().ReadAll(SIZE_MAX);
    if (!b) return c.String(400, b.error().msg);
    c.String(200, std::to_string(b->size()));
  });
  // Echoes the body back as it comes (chunked answer).
  r->POST("/echo", [](Context& c) {
    c.Header("Content-Type", "application/octet-stream");
    c.Writer().WriteHeader(200);
    (void)c.Writer().WriteFrom(c.Req().Body());
  });
  // Answers without reading the body.
  r->POST("/deny", [](Context& c) { c.String(401, "denied"); });
  r->PUT("/deny", [](Context& c) { c.String(401, "denied"); });
  // n bytes of the pattern, in pieces, without a declared length.
  r->GET("/stream/:n", [](Context& c) {
    size_t n = std::stoul(std::string(c.Param("n")));
    std::string p = Pattern(n);
    for (size_t off = 0; off < n; off += 1000) (void)c.Writer().Write(std::string_view(p).substr(off, 1000));
  });
  // Declares a length, then writes n bytes in pieces; answers in a header
  // how many writes failed.
  r->GET("/declared/:cl/:n", [](Context& c) {
    size_t n = std::stoul(std::string(c.Param("n")));
    c.Header("Content-Length", c.Param("cl"));
    std::string p = Pattern(n);
    for (size_t off = 0; off < n; off += 1000) (void)c.Writer().Write(std::string_view(p).substr(off, 1000));
  });
  // Starts an answer beyond the gather buffer, then faults.
  r->GET("/fault-late", [](Context& c) {
    c.Writer().WriteHeader(200);
    (void)c.Writer().Write(Pattern(200 * 1024));
    throw std::runtime_error("late fault");
  });
  return r;
}

TEST(Server, KeepAliveAndPipelining) {
  TestServer s(TestRouter());
  Client c(s.Port());
  // One after another on the same connection.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(c.Send(Get("/hello")));
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "hello");
    EXPECT_EQ(r.Header("content-length"), "5");
    EXPECT_NE(r.Header("date"), "");
  }
  // Several requests in one write, bodies included, answered in order.
  std::string many = Get("/hello") + "POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nabcde" +
                     Get("/missing") + Get("/hello");
  ASSERT_TRUE(c.Send(many));
  EXPECT_EQ(c.Read().body, "hello");
  EXPECT_EQ(c.Read().body, "5");
  EXPECT_EQ(c.Read().status, 404);
  EXPECT_EQ(c.Read().body, "hello");

  // curl reuses the connection for a second URL.
  std::string out = Sh("curl -sv " + s.URL("/hello") + " " + s.URL("/hello") + " 2>&1 >/dev/null");
  EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;
  EXPECT_EQ(Sh("curl -s " + s.URL("/hello") + " " + s.URL("/hello")), "hellohello");
}

TEST(Server, HTTP10ClosesUnlessAskedToKeepAlive) {
  TestServer s(TestRouter());
  Client a(s.Port());
  a.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(a.Read().body, "hello");
  EXPECT_TRUE(a.Closed());
  Client b(s.Port());
  b.Send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = b.Read();
  EXPECT_EQ(r.Header("connection"), "keep-alive");
  b.Send("GET /hello HTTP/1.0\r\n\r\n");
  EXPECT_EQ(b.Read().body, "hello");
}

TEST(Server, ContinueIsSentOnlyWhenTheHandlerReads) {
  TestServer s(TestRouter());
  {
    Client c(s.Port());
    c.Send("POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
    auto cont = c.Read();
    EXPECT_EQ(cont.status, 100);
    c.Send("wxyz");
    auto r = c.Read();
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "4");
  }
  {
    // The handler answers without reading: no 100, and the connection
    // closes, since the client never sent the body.
    Client c(s.Port());
    c.Send("PUT /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 100000000\r\nExpect: 100-continue\r\n\r\n");
    auto r = c.Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
  }
  // curl waits for the 100 before it uploads.
  testsupport::TempDir tmp;
  std::ofstream(tmp.Sub("up")) << Pattern(3 << 20);
  std::string out =
      Sh("curl -sv -H 'Expect: 100-continue' --data-binary @" + tmp.Sub("up") + " " + s.URL("/echo-len") + " 2>&1");
  EXPECT_NE(out.find("HTTP/1.1 100 Continue"), std::string::npos) << out;
  EXPECT_NE(out.find(std::to_string(3 << 20)), std::string::npos) << out;
}

TEST(Server, UnreadBodyIsDrainedUpToTheBound) {
  ServerOptions opt;
  opt.MaxUnreadBody = 64 * 1024;
  TestServer s(TestRouter(), opt);
  struct Case {
    size_t size;
    bool kept;
  };
  for (auto tc : {Case{10 * 1024, true}, Case{64 * 1024, true}, Case{1 << 20, false}}) {
    SCOPED_TRACE(tc.size);
    Client c(s.Port());
    std::string req = "POST /deny HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(tc.size) + "\r\n\r\n" +
                      std::string(tc.size, 'x');
    std::thread w([&] { c.Send(req); });
    auto r = c.Read();
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, "denied");
    if (tc.kept) {
      EXPECT_EQ(r.Header("connection"), "");
      w.join();
      c.Send(Get("/hello"));
      EXPECT_EQ(c.Read().body, "hello");
    } else {
      EXPECT_EQ(r.Header("connection"), "close");
      (void)c.ReadAll(3s);
      w.join();
    }
  }
}

TEST(Server, ChunkedBodiesBothWays) {
  TestServer s(TestRouter());
  Client c(s.Port());
  c.Send(
      "POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n1;ext=1\r\n "
      "\r\n5\r\nworld\r\n0\r\n\r\n");
  auto r = c.Read();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello world");
  c.Send(Get("/stream/300000"));
  r = c.Read();
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, Pattern(300000));
  // A body under the gather size goes out with its length instead.
  c.Send(Get("/stream/3000"));
  r = c.Read();
  EXPECT_EQ(r.Header("content-length"), "3000");
  EXPECT_EQ(r.body, Pattern(3000));

  testsupport::TempDir tmp;
  std::ofstream(tmp.Sub("up")) << Pattern(5 << 20);
  std::string out = Sh("curl -s -H 'Transfer-Encoding: chunked' --data-binary @" + tmp.Sub("up") + " " +
                       s.URL("/echo") + " | cmp - " + tmp.Sub("up") + " && echo same");
  EXPECT_EQ(out, "same\n");
}

TEST(Server, DeclaredLengthFramesTheAnswer) {
  TestServer s(TestRouter());
  struct Case {
    size_t declared, written;
    size_t got;  // body bytes the client sees
    bool kept;   // connection still usable after
  };
  const Case cases[] = {
      {200000, 200000, 200000, true},
      {100000, 200000, 100000, true},   // writes beyond the length fail, the framing holds
      {200000, 150000, 150000, false},  // short: only closing can tell
      {3000, 2000, 2000, true},         // all gathered: the length is what was written
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::to_string(tc.declared) + "/" + std::to_string(tc.written));
    Client c(s.Port());
    c.Send(Get("/declared/" + std::to_string(tc.declared) + "/" + std::to_string(tc.written)));
    if (tc.got == tc.written && tc.kept) {
      auto r = c.Read();
      EXPECT_EQ(r.Header("transfer-encoding"), "");
      EXPECT_EQ(r.body, Pattern(tc.written));
    } else if (tc.kept) {
      auto r = c.Read();
      EXPECT_EQ(r.body, Pattern(tc.written).substr(0, tc.got));
    } else {
      std::string raw = c.ReadAll();
      size_t body = raw.find("\r\n\r\n");
      ASSERT_NE(body, std::string::npos);
      EXPECT_EQ(raw.substr(body + 4), Pattern(tc.written).substr(0, tc.got));
      continue;
    }
    c.Send(Get("/hello"));
    EXPECT_EQ(c.Read().body, "hello");
  }
}

TEST(Server, HeadGetsHeadersOnly) {
  TestServer s(TestRouter());
  Client c(s.Port());
  c.Send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n");
  auto r = c.Read(/*head=*/true);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("content-length"), "5");
  EXPECT_EQ(r.body, "");
  // Nothing of the body follows: the next answer parses cleanly.
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().body, "hello");
  std::string out = Sh("curl -sI " + s.URL("/hello"));
  EXPECT_NE(out.find("Content-Length: 5"), std::string::npos) << out;
}

TEST(Server, MalformedRequestsAnswer400AndClose) {
  TestServer s(TestRouter());
  const std::string cases[] = {
      "GARBAGE\r\n\r\n",
      "GET /hello HTTP/1.1\r\n\r\n",  // no Host
      "POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST /echo-len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
      "POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd",
      "GET relative HTTP/1.1\r\nHost: t\r\n\r\n",
      // Which host is meant must be plain.
      "GET /hello HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
      "GET /hello HTTP/1.1\r\nHost: t\r\nhost: t\r\n\r\n",
      "GET /hello HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n",
      // Refused as soon as it is plain, before the head's end.
      "GARBAGE\r\n",
      "GET /hello HTTP/1.1\r\nHost: t\n",
  };
  for (const auto& raw : cases) {
    SCOPED_TRACE(raw);
    Client c(s.Port());
    c.Send(raw);
    auto r = c.Read();
    EXPECT_EQ(r.status, 400);
    EXPECT_TRUE(c.Closed());
  }
}

TEST(Server, HeaderLimit) {
  TestServer s(TestRouter());
  std::string big = "X-Big: " + std::string(70 * 1024, 'a') + "\r\n";
  Client c(s.Port());
  c.Send(Get("/hello", "GET", big));
  EXPECT_EQ(c.Read().status, 431);
  EXPECT_TRUE(c.Closed());
  // Just under the limit is fine.
  std::string ok = "X-Big: " + std::string(60 * 1024, 'a') + "\r\n";
  EXPECT_EQ(Do(s.Port(), Get("/hello", "GET", ok)).status, 200);
  // So are 100 fields, Host included, but not one more: each costs the
  // server far more than its bytes.
  std::string fields;
  for (int i = 0; i < 99; ++i) fields += "a:\r\n";
  EXPECT_EQ(Do(s.Port(), Get("/hello", "GET", fields)).status, 200);
  Client many(s.Port());
  many.Send(Get("/hello", "GET", fields + "a:\r\n"));
  EXPECT_EQ(many.Read().status, 431);
  EXPECT_TRUE(many.Closed());
}

TEST(Server, SlowHeaderAndIdleConnectionsEnd) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 300ms;
  opt.IdleTimeout = 1500ms;
  TestServer s(TestRouter(), opt);
  {
    // A header that never ends.
    Client c(s.Port());
    c.Send("GET /hello HTTP/1.1\r\nHost: t\r\n");
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  }
  {
    // Trickling bytes does not extend the header time.
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    bool sent = true;
    for (int i = 0; i < 20 && sent; ++i) {
      sent = c.Send(i == 0 ? "GET / HTTP/1.1\r\n" : "X-A: b\r\n");
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(c.Closed(5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
  {
    // A kept-alive connection waits longer than the header time for its
    // next request, but not forever.
    Client c(s.Port());
    c.Send(Get("/hello"));
    EXPECT_EQ(c.Read().status, 200);
    std::this_thread::sleep_for(500ms);
    c.Send(Get("/hello"));
    EXPECT_EQ(c.Read().status, 200);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(c.Closed(5s));
    auto idle = std::chrono::steady_clock::now() - t0;
    EXPECT_GT(idle, 1000ms);
    EXPECT_LT(idle, 5s);
  }
  // A slow body that keeps coming (above the minimum rate) is read to its
  // end: the time bounds each wait, not the whole body.
  {
    Client c(s.Port());
    c.Send("POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 6144\r\n\r\n");
    for (int i = 0; i < 6; ++i) {
      std::this_thread::sleep_for(150ms);
      c.Send(std::string(1024, 'z'));
    }
    EXPECT_EQ(c.Read().body, "6144");
  }
}

// A body announced and never sent: the handler's read fails once the time
// passes, its answer goes out and the connection ends, so such clients
// cannot hold the connection slots.
TEST(Server, StalledBodyEndsItsConnection) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 300ms;
  auto r = TestRouter();
  std::promise<std::string> got;
  r->POST("/read", [&](Context& c) {
    auto b = c.Req().ReadAll(SIZE_MAX);
    got.set_value(b ? "ok" : b.error().msg);
    c.String(400, "stalled");
  });
  TestServer s(r, opt);
  const std::string heads[] = {
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n",
      "POST /read HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\nsome of it",
      "POST /read HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n14\r\nabc",
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    got = {};
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    c.Send(head);
    auto f = got.get_future();
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_NE(f.get().find("i/o timeout"), std::string::npos);
    auto a = c.Read();
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  for (int i = 0; i < 250 && s.Srv().TEST_ActiveConns() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.Srv().TEST_ActiveConns(), 0);
}

// Sends piece every gap on c from a thread of its own, count times at most,
// until the connection fails or the Trickle goes.
class Trickle {
 public:
  Trickle(Client& c, std::string piece, std::chrono::milliseconds gap, int count)
      : th_([this, &c, piece = std::move(piece), gap, count] {
          for (int i = 0; i < count && !stop_; ++i) {
            if (!c.Send(piece)) break;
            std::this_thread::sleep_for(gap);
          }
        }) {}
  ~Trickle() {
    stop_ = true;
    th_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread th_;
};

// A body trickled a byte at a time keeps each wait short, but the waits
// together may take only the header time plus what the bytes earn at the
// minimum rate: it ends within about the header time whatever length it
// declares, whether the handler reads it or it is dropped after a refusal.
TEST(Server, TrickledBodyEndsWithinItsTime) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 300ms;
  TestServer s(TestRouter(), opt);
  struct Case {
    std::string name, head, piece;
    int status;
  };
  const Case cases[] = {
      {"declared length, read", "POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", "z", 400},
      {"chunked, read", "POST /echo-len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", "1\r\nz\r\n", 400},
      {"dropped after a refusal", "POST /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", "z", 401},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(tc.head));
    // 6 s of bytes if nothing ends it; each gap well within the header time.
    Trickle tr(c, tc.piece, 100ms, 60);
    auto a = c.Read();
    EXPECT_EQ(a.status, tc.status);
    if (tc.status == 400) {
      EXPECT_NE(a.body.find("i/o timeout"), std::string::npos) << a.body;
    }
    EXPECT_TRUE(c.Closed(10s));
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 250ms);  // the head start is given
    EXPECT_LT(took, 3s);
  }
  for (int i = 0; i < 250 && s.Srv().TEST_ActiveConns() > 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.Srv().TEST_ActiveConns(), 0);
}

// A slow but steady client uploads at 64 KiB/s, far longer in all than the
// header time: its body is read to the end, framed either way.
TEST(Server, SteadySlowBodyIsReadToItsEnd) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 300ms;
  TestServer s(TestRouter(), opt);
  const std::string piece = Pattern(4096);
  struct Case {
    std::string name, head, piece, tail;
  };
  const Case cases[] = {
      {"declared length", "POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 98304\r\n\r\n", piece, ""},
      {"chunked", "POST /echo-len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n",
       "1000\r\n" + piece + "\r\n", "0\r\n\r\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(tc.head));
    for (int i = 0; i < 24; ++i) {
      std::this_thread::sleep_for(62ms);
      ASSERT_TRUE(c.Send(tc.piece));
    }
    ASSERT_TRUE(c.Send(tc.tail));
    auto a = c.Read();
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "98304");
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 1s);
  }
}

// The head's time starts at connect, or when the previous answer went out:
// a client gains nothing by waiting before it sends, and a body has only
// what its head left of that time (plus what its bytes earn), so no request
// holds its connection for more than about one time-out.
TEST(Server, HeadTimeStartsAtConnectNotAtTheFirstByte) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 1000ms;
  TestServer s(TestRouter(), opt);
  const std::string part = "GET /hello HTTP/1.1\r\nHost: t\r\n";
  const std::string body = "POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n";
  struct Case {
    std::string name;
    bool kept;  // after one answer on a kept-alive connection
    std::string sent;
  };
  const Case cases[] = {
      {"part of a head", false, part},
      {"a head whose body never comes", false, body},
      {"kept alive, part of a head", true, part},
      {"kept alive, a head whose body never comes", true, body},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    if (tc.kept) {
      c.Send(Get("/hello"));
      EXPECT_EQ(c.Read().status, 200);
      t0 = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(800ms);
    c.Send(tc.sent);
    (void)c.ReadAll(5s);  // to the end, answer or not
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 1600ms);  // not 800 ms + another 1000 ms
  }
}

// Every line outside a chunked body's data has a limit: a chunk line with
// its extensions 4 KiB, the trailer section (and so each of its lines) the
// header's. Beyond it the answer is 400, or 431 for the trailer, at once,
// and the connection ends: no client makes the server hold more.
TEST(Server, ChunkLinesAndTrailersHaveLimits) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 20s;  // longer than the test waits: only the limits end these
  opt.MaxHeaderBytes = 16 * 1024;
  TestServer s(TestRouter(), opt);
  const std::string head = "POST /echo-len HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n";
  std::string fields101;
  for (int i = 0; i < 101; ++i) fields101 += "a:\r\n";
  struct Case {
    std::string name, start, piece;  // piece: sent again and again, 4 MiB at most
    int status;
  };
  const Case cases[] = {
      {"chunk extension without end", "1;", std::string(1024, 'a'), 400},
      {"chunk size of endless zeros", "", std::string(1024, '0'), 400},
      {"chunk extension beyond the limit in one piece", "1;e=" + std::string(5000, 'a') + "\r\nz\r\n0\r\n\r\n", "",
       400},
      {"trailer line without end", "1\r\nz\r\n0\r\nX-T: ", std::string(1024, 'a'), 431},
      {"trailer section without end", "0\r\n", "X-T: a\r\n", 431},
      {"trailer section beyond the limit in one piece", "0\r\nX-T: " + std::string(17000, 'a') + "\r\n\r\n", "", 431},
      {"trailer of too many fields in one piece", "0\r\n" + fields101 + "\r\n", "", 431},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(head + tc.start));
    std::optional<Trickle> tr;
    if (!tc.piece.empty()) tr.emplace(c, tc.piece, 0ms, (4 << 20) / static_cast<int>(tc.piece.size()));
    (void)c.Conn().SetReadDeadline(net::Clock::now() + 5s);
    auto a = c.Read();
    EXPECT_EQ(a.status, tc.status);
    EXPECT_EQ(a.Header("connection"), "close");
    EXPECT_TRUE(c.Closed());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  // Within the limits: a long extension, a large trailer section, one of
  // 100 fields.
  Client c(s.Port());
  c.Send(head + "1;e=" + std::string(3000, 'a') + "\r\nz\r\n0\r\nX-T: " + std::string(8000, 'b') +
         "\r\nX-U: c\r\n\r\n");
  auto a = c.Read();
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "1");
  c.Send(head + "0\r\n" + fields101.substr(8) + "\r\n");
  EXPECT_EQ(c.Read().body, "0");
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().body, "hello");
}

// Routes that answer a lot: n pieces of 64 KiB written one by one, and a
// sparse file of 64 MiB sent with sendfile.
std::shared_ptr<Router> BigAnswers(const testsupport::TempDir& tmp) {
  auto r = TestRouter();
  r->GET("/zeros/:n", [](Context& c) {
    size_t n = std::stoul(std::string(c.Param("n")));
    std::string piece(64 * 1024, '\0');
    c.Header("Content-Length", std::to_string(n * piece.size()));
    for (size_t i = 0; i < n; ++i)
      if (!c.Writer().Write(piece)) return;
  });
  std::string file = tmp.Sub("file");
  int fd = ::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(ftruncate(fd, 64 << 20), 0);
  ::close(fd);
  r->GET("/file", [file](Context& c) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    auto range = std::string(c.Req().Header("X-Length"));
    uint64_t len = range.empty() ? 64 << 20 : std::stoull(range);
    c.Header("Content-Length", std::to_string(len));
    c.Writer().WriteHeader(200);
    (void)c.Writer().WriteFile(fd, 0, len);
    ::close(fd);
  });
  return r;
}

// A client that takes nothing of its answers loses its connection within
// the write time, whatever the answer: a long one, a file (sendfile) or
// the answers to many pipelined requests; its slot is free again.
TEST(Server, ClientThatTakesNothingLosesItsConnection) {
  testsupport::TempDir tmp;
  ServerOptions opt;
  opt.ReadHeaderTimeout = 500ms;
  TestServer s(BigAnswers(tmp), opt);
  std::string pipelined;
  for (int i = 0; i < 20000; ++i) pipelined += Get("/hello");
  struct Case {
    std::string name, req;
  };
  const Case cases[] = {
      {"long answer", Get("/zeros/1024")},
      {"file", Get("/file")},
      {"pipelined answers", pipelined},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Client c(s.Port(), nullptr, 4096);
    auto t0 = std::chrono::steady_clock::now();
    std::optional<Trickle> tr;
    tr.emplace(c, tc.req, 0ms, 1);
    for (int i = 0; i < 50 && s.Srv().TEST_ActiveConns() == 0; ++i) std::this_thread::sleep_for(20ms);
    for (int i = 0; i < 400 && s.Srv().TEST_ActiveConns() > 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(s.Srv().TEST_ActiveConns(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    (void)c.Conn().Close();  // the sender stops
  }
}

// A slow but steady reader (64 KiB/s, far longer in all than the write
// time) gets its whole answer, written or sent from a file.
TEST(Server, SteadySlowReaderGetsTheWholeAnswer) {
  testsupport::TempDir tmp;
  ServerOptions opt;
  opt.ReadHeaderTimeout = 1s;
  TestServer s(BigAnswers(tmp), opt);
  const std::string reqs[] = {Get("/zeros/4"), Get("/file", "GET", "X-Length: 262144\r\n")};
  for (const auto& req : reqs) {
    SCOPED_TRACE(req);
    Client c(s.Port(), nullptr, 4096);
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.Send(req));
    std::string got;
    char buf[4096];
    while (got.size() < 262144 + 60) {
      auto n = c.Conn().Read(buf, sizeof buf);
      if (!n) break;
      got.append(buf, *n);
      size_t end = got.find("\r\n\r\n");
      if (end != std::string::npos && got.size() - end - 4 >= 262144) break;
      std::this_thread::sleep_for(62ms);
    }
    size_t end = got.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(got.size() - end - 4, 262144u);
    EXPECT_GT(std::chrono::steady_clock::now() - t0, 2s);
  }
}

// When the listener is full, connections idle between requests make room
// for newcomers, the one idle longest first; one in the middle of a request
// is never cut.
TEST(Server, FullListenerReclaimsIdleConnections) {
  ServerOptions opt;
  opt.MaxConns = 3;
  opt.ReadHeaderTimeout = 20s;
  opt.IdleTimeout = 20s;
  TestServer s(TestRouter(), opt);
  Client a(s.Port()), b(s.Port()), busy(s.Port());
  a.Send(Get("/hello"));
  EXPECT_EQ(a.Read().status, 200);
  std::this_thread::sleep_for(50ms);
  b.Send(Get("/hello"));
  EXPECT_EQ(b.Read().status, 200);
  // busy is in the middle of a request: half its body is sent.
  busy.Send("POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n01234");
  for (int i = 0; i < 250 && s.Srv().TEST_ActiveConns() < 3; ++i) std::this_thread::sleep_for(20ms);
  // Newcomers stay, kept alive: each takes the place of the connection
  // idle longest, and is then idle itself.
  std::vector<std::unique_ptr<Client>> newcomers;
  auto newcomer = [&] {
    newcomers.push_back(std::make_unique<Client>(s.Port(), "127.0.0.2"));
    newcomers.back()->Send(Get("/hello"));
    return newcomers.back()->Read().status;
  };
  EXPECT_EQ(newcomer(), 200);
  EXPECT_TRUE(a.Closed());
  EXPECT_FALSE(b.Closed(200ms));
  EXPECT_EQ(newcomer(), 200);
  EXPECT_TRUE(b.Closed());
  EXPECT_FALSE(newcomers[0]->Closed(200ms));
  // Once nobody is idle, a newcomer is refused.
  for (auto& n : newcomers) n->Send("POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(newcomer(), 503);
  // busy was never cut.
  busy.Send("56789");
  EXPECT_EQ(busy.Read().body, "10");
}

// One address holds at most its share of the connections, so another
// address is served while it is full; a trusted proxy is not held to it.
TEST(Server, OneAddressHoldsAShareOfTheSlots) {
  ServerOptions opt;
  opt.MaxConns = 8;
  opt.MaxConnsPerAddr = 3;
  auto r = TestRouter();
  ASSERT_TRUE(r->SetTrustedProxies({"127.0.0.3"}));
  TestServer s(r, opt);
  auto hold = [&](const char* src) {
    auto c = std::make_unique<Client>(s.Port(), src);
    c->Send(Get("/hello"));
    EXPECT_EQ(c->Read().status, 200) << src;
    return c;
  };
  std::vector<std::unique_ptr<Client>> a, proxy;
  for (int i = 0; i < 3; ++i) a.push_back(hold("127.0.0.1"));
  {
    Client extra(s.Port(), "127.0.0.1");
    extra.Send(Get("/hello"));
    EXPECT_EQ(extra.Read().status, 503);
    EXPECT_TRUE(extra.Closed());
  }
  // Another address, while the first holds its share.
  Client b(s.Port(), "127.0.0.2");
  b.Send(Get("/hello"));
  EXPECT_EQ(b.Read().status, 200);
  // The proxy speaks for many clients.
  for (int i = 0; i < 4; ++i) proxy.push_back(hold("127.0.0.3"));
  for (int i = 0; i < 250 && s.Srv().TEST_ActiveConns() != 8; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(s.Srv().TEST_ActiveConns(), 8);
  // One of the first address's connections ends: its slot is its own again.
  a.pop_back();
  for (int i = 0; i < 250 && s.Srv().TEST_ActiveConns() > 7; ++i) std::this_thread::sleep_for(20ms);
  a.push_back(hold("127.0.0.1"));
}

// What a peer's connections count under: each IPv4 address alone, an IPv6
// address with the rest of its /64.
TEST(Server, ShareKeyGroupsAnIPv6SubnetOfSixtyFour) {
  struct Case {
    std::string a, b;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
      {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
      {"fe80::1%eth0", "fe80::2", true},
      {"::ffff:10.0.0.1", "10.0.0.1", true},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.2", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.a + " " + tc.b);
    auto ka = util::ShareKey(tc.a), kb = util::ShareKey(tc.b);
    EXPECT_FALSE(ka.empty());
    EXPECT_EQ(ka == kb, tc.same);
  }
  EXPECT_EQ(util::ShareKey("not an address"), "");
  EXPECT_EQ(util::ShareKey(""), "");
}

// A request refused before its body is needed is answered at once, without
// waiting for a body the client has not sent (it may never come). What is
// left of a small body is dropped after the answer and the connection goes
// on; beyond the bound, or chunked, the connection ends after the answer.
TEST(Server, RefusalNeverWaitsForTheBody) {
  ServerOptions opt;
  opt.ReadHeaderTimeout = 20s;  // longer than the test waits for an answer
  opt.MaxUnreadBody = 64 * 1024;
  auto r = TestRouter();
  r->POST("/small", [](Context& c) {
    auto b = c.Req().ReadAll(10);
    if (!b) return c.String(413, b.error().msg);
    c.String(200, *b);
  });
  TestServer s(r, opt);
  struct Case {
    std::string head;
    int status;
    bool kept;  // the connection serves another request once the body came
  };
  const Case cases[] = {
      {"PUT /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 1073741824\r\n\r\n", 401, false},
      {"POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10485760\r\n\r\n", 413, false},
      {"POST /deny HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n", 401, false},
      {"POST /deny HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\n", 401, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.head);
    Client c(s.Port());
    auto t0 = std::chrono::steady_clock::now();
    c.Send(tc.head);
    auto a = c.Read();
    EXPECT_EQ(a.status, tc.status);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    if (tc.kept) {
      EXPECT_EQ(a.Header("connection"), "");
      c.Send(std::string(1000, 'x') + Get("/hello"));
      EXPECT_EQ(c.Read().body, "hello");
    } else {
      EXPECT_EQ(a.Header("connection"), "close");
      EXPECT_TRUE(c.Closed());
    }
  }
}

TEST(Server, ConnectionCap) {
  ServerOptions opt;
  opt.MaxConns = 3;
  TestServer s(TestRouter(), opt);
  // Each in the middle of a request (an idle one would make room).
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<Client>(s.Port()));
    held.back()->Send("POST /echo-len HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n\r\n");
  }
  for (int i = 0; i < 250 && s.Srv().TEST_ActiveConns() < 3; ++i) std::this_thread::sleep_for(20ms);
  Client extra(s.Port());
  extra.Send(Get("/hello"));
  auto r = extra.Read();
  EXPECT_EQ(r.status, 503);
  EXPECT_TRUE(extra.Closed());
  // One leaves: room for the next.
  held.pop_back();
  for (int i = 0; i < 50 && s.Srv().TEST_ActiveConns() > 2; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Do(s.Port(), Get("/hello")).status, 200);
}

TEST(Server, ClientAbortingADownload) {
  testsupport::TempDir tmp;
  std::string big = tmp.Sub("big");
  {
    int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 512 << 20), 0);  // sparse: nothing on disk
    ::close(fd);
  }
  auto r = TestRouter();
  std::atomic<int> failed{0};
  r->GET("/big", [&](Context& c) {
    int fd = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    c.Header("Content-Length", std::to_string(512 << 20));
    c.Writer().WriteHeader(200);
    if (!c.Writer().WriteFile(fd, 0, 512 << 20)) ++failed;
    ::close(fd);
  });
  TestServer s(r);
  for (int i = 0; i < 3; ++i) {
    Client c(s.Port());
    c.Send(Get("/big"));
    char buf[4096];
    size_t got = 0;
    while (got < 1 << 20) {
      auto n = c.Conn().Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      got += *n;
    }
  }  // each client closes mid-transfer
  for (int i = 0; i < 250 && (failed < 3 || s.Srv().TEST_ActiveConns() > 0); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failed, 3);
  EXPECT_EQ(s.Srv().TEST_ActiveConns(), 0);
  EXPECT_EQ(Do(s.Port(), Get("/hello")).body, "hello");
  // curl giving up part way.
  int st = 0;
  Sh("curl -s --limit-rate 2M --max-time 1 -o /dev/null " + s.URL("/big"), &st);
  EXPECT_EQ(st, 28);  // curl's time-out
  for (int i = 0; i < 250 && (failed < 4 || s.Srv().TEST_ActiveConns() > 0); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(failed, 4);
  EXPECT_EQ(Do(s.Port(), Get("/hello")).body, "hello");
}

TEST(Server, FaultAfterTheAnswerStartedClosesWithoutSecondStatus) {
  std::vector<std::string> logged;
  std::mutex mu;
  ServerOptions opt;
  opt.ErrorLog = [&](std::string_view l) {
    std::lock_guard lk(mu);
    logged.emplace_back(l);
  };
  TestServer s(TestRouter(), opt);
  Client c(s.Port());
  c.Send(Get("/fault-late") + Get("/hello"));
  std::string raw = c.ReadAll();
  size_t first = raw.find("HTTP/1.1 200");
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(raw.find("HTTP/1.1", first + 1), std::string::npos);
  // Chunked and never ended: the client can tell the answer is cut off.
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos);
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("late fault"), std::string::npos);
}

TEST(Server, BodyCutShortFailsTheRead) {
  std::atomic<int> reads{0};
  auto r = TestRouter(&reads);
  std::promise<std::string> got;
  r->POST("/cut", [&](Context& c) {
    auto b = c.Req().ReadAll(SIZE_MAX);
    got.set_value(b ? "ok" : b.error().msg);
  });
  TestServer s(r);
  {
    Client c(s.Port());
    c.Send("POST /cut HTTP/1.1\r\nHost: t\r\nContent-Length: 100\r\n\r\nonly this");
  }
  auto f = got.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "unexpected EOF");
}

TEST(Server, ReadAllLimit) {
  auto r = std::make_shared<Router>();
  r->POST("/small", [](Context& c) {
    auto b = c.Req().ReadAll(10);
    if (!b) return c.String(413, b.error().msg);
    c.String(200, *b);
  });
  TestServer s(r);
  EXPECT_EQ(Do(s.Port(), "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\n0123456789").body, "0123456789");
  auto big = Do(s.Port(), "POST /small HTTP/1.1\r\nHost: t\r\nContent-Length: 11\r\n\r\n0123456789a");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, "request body too large");
  // Chunked: found out while reading.
  auto ch = Do(
      s.Port(),
      "POST /small HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n6\r\n012345\r\n6\r\n012345\r\n0\r\n\r\n");
  EXPECT_EQ(ch.status, 413);
}

TEST(Server, CloseEndsServeAndConnections) {
  auto r = TestRouter();
  auto srv = std::make_unique<Server>(r);
  auto ln = net::Listen("tcp4", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  int port = (*ln)->Port();
  Result<void> res;
  std::thread t([&] { res = srv->Serve(*ln); });
  Client c(port);
  c.Send(Get("/hello"));
  EXPECT_EQ(c.Read().status, 200);
  srv->Close();
  t.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Is(ErrKind::Closed));
  EXPECT_TRUE(c.Closed());
  EXPECT_EQ(srv->TEST_ActiveConns(), 0);
}

}  // namespace
}  // namespace nuvaro::http
