// One-connection download throughput over the plain TCP port and over our
// TLS connection (same HTTP server, same run, curl as the client), and full
// TLS handshakes per second with openssl s_time against our listener and
// against openssl s_server as the peer.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "openssl/conn.h"
#include "openssl/listener.h"
#include "platform/net/beast_stream.h"
#include "platform/net/tcp.h"

namespace http = boost::beast::http;
using namespace nuvaro;
using Clock = std::chrono::steady_clock;

namespace {

// The clock counts only the calling thread, user and system time together. Two readings can be
// subtracted only when both were taken on the same thread.
double threadCPU() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string readFile(const std::filesystem::path& p) {
  std::string out;
  FILE* f = fopen(p.c_str(), "rb");
  char b[4096];
  size_t n;
  while (f && (n = fread(b, 1, sizeof b, f)) > 0) out.append(b, n);
  if (f) fclose(f);
  return out;
}

int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

// Serves GET /size/N as N bytes in 256 KiB pieces, the way a file download
// streams; remembers the CPU time its thread spent on the last connection.
class Server {
 public:
  // One thread accepts, and each connection is served on a detached thread that holds its own
  // reference to the connection. An Accept error ends the accepting loop for good.
  explicit Server(std::shared_ptr<net::Listener> ln) : ln_(std::move(ln)) {
    th_ = std::thread([this] {
      for (;;) {
        auto c = ln_->Accept();
        if (!c) return;
        std::thread([this, conn = *c] { serve(conn); }).detach();
      }
    });
  }
  // The listener is closed before the join because the thread normally sits in Accept; joining
  // first would wait for a loop that nothing has told to end.
  ~Server() {
    (void)ln_->Close();
    th_.join();
  }
  int Port() const { return ln_->Port(); }
  double LastCPU() const { return last_cpu_.load(); }
  void ResetCPU() { last_cpu_ = 0; }

 private:
  void serve(std::shared_ptr<net::Conn> conn) {
    // Built once and then only read, so all serving threads can share it and no run pays for
    // filling a buffer per connection.
    static const std::string chunk(256 * 1024, 'x');
    double cpu0 = threadCPU();
    net::BeastStream stream(*conn);
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    for (;;) {
      http::request<http::empty_body> req;
      http::read(stream, buf, req, ec);
      if (ec) break;
      // The target must have the form /size/N: substr(6) drops the six characters of "/size/", so
      // "/size/1048576" gives 1048576.
      uint64_t total = std::stoull(std::string(req.target().substr(6)));
      http::response<http::buffer_body> res{http::status::ok, req.version()};
      res.content_length(total);
      res.keep_alive(req.keep_alive());
      // No data but more to come: this lets write_header send the header alone, before the first
      // piece of the body is attached.
      res.body().data = nullptr;
      res.body().more = true;
      http::response_serializer<http::buffer_body> sr{res};
      http::write_header(stream, sr, ec);
      for (uint64_t left = total; !ec && left > 0;) {
        // Full pieces until the rest is smaller. For 300 KiB the first pass sends 256 KiB with
        // more set, the second sends 44 KiB with more false, which tells the serializer that the
        // body is complete.
        size_t n = left < chunk.size() ? static_cast<size_t>(left) : chunk.size();
        res.body().data = const_cast<char*>(chunk.data());
        res.body().size = n;
        res.body().more = left > n;
        http::write(stream, sr, ec);
        // need_buffer is the serializer's way of saying that it has used up this piece and wants
        // the next one. It is cleared because the loop would otherwise take it for a failed write
        // and stop.
        if (ec == http::error::need_buffer) ec = {};
        left -= n;
      }
      if (ec || !req.keep_alive()) break;
    }
    (void)conn->Close();
    // Stored after Close so that the cost of closing is counted as well. The client side polls for
    // this value, so it has to be the last step.
    last_cpu_ = threadCPU() - cpu0;
  }

  std::shared_ptr<net::Listener> ln_;
  std::thread th_;
  // Written by the serving thread and polled by the downloading one, hence atomic. Zero means that
  // no connection has ended since ResetCPU.
  std::atomic<double> last_cpu_{0};
};

// Result of one download: wall time, and CPU seconds of the serving thread and of the client.
// server_cpu stays 0 when the server records nothing within the wait of about a second.
struct Run {
  double seconds = 0, server_cpu = 0, client_cpu = 0;
};

// curl downloads once; its own CPU comes from wait4.
Run download(Server& srv, const std::string& url, uint64_t bytes) {
  // Must come before the request: a value left from the previous round would end the wait below at
  // once and be reported as this round's.
  srv.ResetCPU();
  auto t0 = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    // -k is needed because the certificate is self-signed. If curl cannot be started, _exit(127)
    // ends the child without running the parent's exit handlers or flushing its copied stdio
    // buffers, and the parent sees a non-zero status.
    execlp("curl", "curl", "-sS", "-k", "-o", "/dev/null", url.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  // wait4 reports the usage of this one child, whereas getrusage would add up all children waited
  // for so far.
  wait4(pid, &st, 0, &ru);
  Run r;
  // The time runs from before fork until curl has exited, so process start and connection setup
  // are part of it.
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.client_cpu = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                 static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  // The serving thread records its CPU when the connection ends.
  for (int i = 0; i < 100 && srv.LastCPU() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  r.server_cpu = srv.LastCPU();
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) fmt::print(stderr, "curl failed on {}\n", url);
  (void)bytes;
  return r;
}

// The same download by an OpenSSL client in this process (1 MiB reads), so
// the client is not what limits the run.
Run downloadInProcess(Server& srv, bool tls, uint64_t bytes) {
  srv.ResetCPU();
  Run r;
  // The client gets a thread of its own so that its CPU clock covers just this download. The
  // immediate join makes it safe for the lambda to write r by reference.
  std::thread([&] {
    double cpu0 = threadCPU();
    auto t0 = Clock::now();
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<uint16_t>(srv.Port()));
    if (connect(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) return;
    SSL_CTX* ctx = nullptr;
    ::SSL* ssl = nullptr;
    if (tls) {
      ctx = SSL_CTX_new(TLS_client_method());
      // Read-ahead lets OpenSSL take as much from the socket as its buffer holds. With 1 MiB that
      // is dozens of records of up to 16 KiB per system call, instead of separate small reads for
      // each record.
      SSL_CTX_set_read_ahead(ctx, 1);
      SSL_CTX_set_default_read_buffer_len(ctx, 1 << 20);
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) != 1) return;
    }
    // Connection: close makes the server end the connection after this one response. That ends the
    // read loop below and makes the serving thread record its CPU time.
    std::string req = fmt::format("GET /size/{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", bytes);
    if (tls)
      SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    else
      (void)!write(fd, req.data(), req.size());
    std::vector<char> buf(1 << 20);
    uint64_t got = 0;
    for (;;) {
      long n = tls ? SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) : read(fd, buf.data(), buf.size());
      if (n <= 0) break;
      got += static_cast<uint64_t>(n);
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.client_cpu = threadCPU() - cpu0;
    if (got < bytes) fmt::print(stderr, "short download: {} of {}\n", got, bytes);
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    close(fd);
  }).join();
  for (int i = 0; i < 100 && srv.LastCPU() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  r.server_cpu = srv.LastCPU();
  return r;
}

// Keeps the whole Run of the fastest round, so the CPU figures belong to the same download as the
// time. The starting value of 1e9 seconds loses to any real round.
template <class Fn>
Run best(int rounds, Fn fn) {
  Run b;
  b.seconds = 1e9;
  for (int i = 0; i < rounds; ++i) {
    Run r = fn();
    if (r.seconds < b.seconds) b = r;
  }
  return b;
}

// Lets s_time open new sessions for 5 seconds and computes the rate from its summary: "500
// connections in 5 real seconds" gives 100. The grep picks the line with wall time, since s_time
// prints another one based on CPU time. Returns 0 when the command fails or its output does not
// match, so callers must check before dividing.
double handshakesPerSecond(int port, const std::string& extra) {
  std::string cmd = fmt::format(
      "openssl s_time -connect 127.0.0.1:{} -new -time 5 {} 2>/dev/null | "
      "grep -m1 'real seconds'",
      port, extra);
  FILE* f = popen(cmd.c_str(), "r");
  // Zeroed so that a failed popen leaves an empty string, which sscanf matches against nothing.
  char line[512] = {};
  if (f) {
    if (!fgets(line, sizeof line, f)) line[0] = 0;
    pclose(f);
  }
  // "NNN connections in S real seconds, 0 bytes read per connection"
  unsigned long conns = 0;
  double secs = 0;
  if (sscanf(line, "%lu connections in %lf real seconds", &conns, &secs) == 2 && secs > 0)
    return static_cast<double>(conns) / secs;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer that hangs up early would otherwise kill the whole process on the next write; ignored,
  // the write returns an error instead.
  signal(SIGPIPE, SIG_IGN);
  uint64_t mib = argc > 1 ? std::stoull(argv[1]) : 256;
  // MiB to bytes: the default of 256 becomes 268435456.
  uint64_t bytes = mib << 20;

  char tmpl[] = "/tmp/nuvaro-tls-bench-XXXXXX";
  std::filesystem::path dir = mkdtemp(tmpl);
  auto key = dir / "rsa.key", crt = dir / "rsa.crt";
  if (sh(fmt::format("openssl req -x509 -newkey rsa:2048 -nodes -keyout {} -out {} -days 1 -subj /CN=localhost "
                     ">/dev/null 2>&1",
                     key.string(), crt.string())) != 0) {
    fmt::print(stderr, "cannot make a certificate\n");
    return 1;
  }
  auto ctx = *openssl::NewCtxWithVersion(openssl::AnyVersion);
  ctx->SetOptions(openssl::NoSSLv3 | openssl::NoTLSv1);
  (void)ctx->UseCertificate(*openssl::LoadCertificateFromPEM(readFile(crt)));
  (void)ctx->UsePrivateKey(*openssl::LoadPrivateKeyFromPEM(readFile(key)));

  // Port 0 lets the kernel choose a free port, which Port() then reports. Both servers run the
  // same code and differ only in the listener, so the gap between them is the cost of TLS.
  Server plain(*net::Listen("tcp", "127.0.0.1:0"));
  Server tls(*openssl::Listen("tcp", "127.0.0.1:0", ctx));

  const int rounds = 3;
  std::string path = fmt::format("/size/{}", bytes);
  // CPU time is reported per GiB so that runs of different sizes compare. With 256 MiB gib is
  // 0.25, so 0.1 s of CPU prints as 0.400.
  double gib = static_cast<double>(bytes) / (1u << 30);
  // Decimal megabytes, unlike the MiB of the heading: 268435456 bytes in 0.5 s is 537 MB/s.
  auto mbs = [&](const Run& r) { return static_cast<double>(bytes) / 1e6 / r.seconds; };
  auto report = [&](const char* client, const Run& p, const Run& t) {
    fmt::print("download of {} MiB over one connection (best of {}), {} as the client\n", mib, rounds, client);
    fmt::print("  {:<8} {:>8} {:>18} {:>18}\n", "port", "MB/s", "server CPU s/GiB", "client CPU s/GiB");
    fmt::print("  {:<8} {:>8.0f} {:>18.3f} {:>18.3f}\n", "plain", mbs(p), p.server_cpu / gib, p.client_cpu / gib);
    fmt::print("  {:<8} {:>8.0f} {:>18.3f} {:>18.3f}\n", "TLS", mbs(t), t.server_cpu / gib, t.client_cpu / gib);
    fmt::print("  TLS/plain: throughput {:.2f}, server CPU per GiB {:.2f}\n", mbs(t) / mbs(p),
               t.server_cpu / p.server_cpu);
  };
  Run p =
      best(rounds, [&] { return download(plain, fmt::format("http://127.0.0.1:{}{}", plain.Port(), path), bytes); });
  Run t = best(rounds, [&] { return download(tls, fmt::format("https://127.0.0.1:{}{}", tls.Port(), path), bytes); });
  report("curl", p, t);
  p = best(rounds, [&] { return downloadInProcess(plain, false, bytes); });
  t = best(rounds, [&] { return downloadInProcess(tls, true, bytes); });
  report("an OpenSSL client thread", p, t);
  if (getenv("TLS_BENCH_NO_HANDSHAKES")) {
    fflush(stdout);
    _exit(0);
  }

  // Full handshakes: our listener beside openssl s_server with the same key.
  int peer_port = tls.Port() + 1;
  // A port that can be listened on counts as free. The probe goes out of scope at the break,
  // before s_server is started on that port.
  for (int tries = 0; tries < 20; ++tries, ++peer_port) {
    auto probe = net::Listen("tcp", fmt::format("127.0.0.1:{}", peer_port));
    if (probe) break;
  }
  pid_t peer = fork();
  if (peer == 0) {
    // Keeps the peer's messages out of the result table and stops it from reading the terminal.
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    execlp("openssl", "openssl", "s_server", "-accept", std::to_string(peer_port).c_str(), "-cert", crt.c_str(), "-key",
           key.c_str(), "-www", static_cast<char*>(nullptr));
    _exit(127);
  }
  // s_server sends no signal that it is ready, so a fixed pause gives it time to load the key and
  // start listening.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fmt::print("full handshakes per second (openssl s_time -new, one client, 5 s)\n");
  // The versions are measured apart because their handshakes differ in round trips and in the work
  // done by each side.
  for (const char* v : {"-tls1_2", "-tls1_3"}) {
    double ours = handshakesPerSecond(tls.Port(), v);
    double theirs = handshakesPerSecond(peer_port, v);
    fmt::print("  {:<8} ours {:>8.0f}/s   openssl s_server {:>8.0f}/s   ratio {:.2f}\n", v, ours, theirs,
               theirs > 0 ? ours / theirs : 0.0);
  }
  // The peer is stopped and reaped before the directory holding its key and certificate is
  // removed.
  kill(peer, SIGTERM);
  waitpid(peer, nullptr, 0);
  std::filesystem::remove_all(dir);
  // _exit does not flush stdio, so without this call a table written to a pipe or file could be
  // lost.
  fflush(stdout);
  _exit(0);  // serving threads may still run
}
