// The load side of bench/http/upload_bench.sh: N clients on loopback, each
// on its own keep-alive connection, mixing uploads, downloads, listings and
// trash removals in one user folder, every byte checked.
//
//   upload_load mixed  --port P --token T --user U --clients 64 --seconds 20 [--max-ops N] [--dav]
//   upload_load serial --port P --token T --user U --count 200 --size 4096 [--dav]
//
// mixed: per client and step, by a fixed draw: 40 % an upload (overwrite on)
// of 4 KiB to 256 KiB under load/c<i>/, 30 % a download of one of the
// client's files compared byte for byte, 10 % a listing of the client's
// folder that must name every file it uploaded, 20 % an upload into Trash/
// followed by its DELETE (what removes files of the same user while other
// uploads run). Prints the counts, every wrong answer (status, code, or
// bytes) and the upload latencies (p50, p99, max).
//
// serial: one client uploads count files of size bytes one after another
// into load/serial/; prints the mean and p50/p99 per upload.
//
// --dav speaks to a WebDAV server (nginx) instead: PUT of the raw bytes,
// GET, DELETE; there is no listing, and the trash pair is a PUT and DELETE.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string mode;
  int port = 0;
  std::string token, user;
  int clients = 64;
  int seconds = 20;
  long maxOps = 200000;
  int count = 200;
  size_t size = 4096;
  bool dav = false;
};

struct Response {
  int status = 0;
  std::string body;
};

// One keep-alive HTTP/1.1 connection to 127.0.0.1.
class Conn {
 public:
  explicit Conn(int port) : port_(port) {}
  ~Conn() { close(); }

  bool Do(const std::string& head, const std::string& body, Response& out) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (fd_ < 0 && !open()) return false;
      if (send(head) && send(body) && read(out)) return true;
      close();  // the server closed a kept connection: once more on a new one
    }
    return false;
  }

 private:
  bool open() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval tv{60, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    buf_.clear();
    return true;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }
  bool read(Response& out) {
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    const std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    out.status = std::atoi(head.c_str() + head.find(' ') + 1);
    size_t len = 0;
    bool chunked = false, closeAfter = false;
    for (size_t at = 0; at < head.size();) {
      size_t nl = head.find("\r\n", at);
      if (nl == std::string::npos) nl = head.size();
      std::string line = head.substr(at, nl - at);
      std::string lower = line;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.rfind("content-length:", 0) == 0) len = std::strtoul(line.c_str() + 15, nullptr, 10);
      if (lower.rfind("transfer-encoding:", 0) == 0 && lower.find("chunked") != std::string::npos) chunked = true;
      if (lower.rfind("connection:", 0) == 0 && lower.find("close") != std::string::npos) closeAfter = true;
      at = nl + 2;
    }
    out.body.clear();
    if (chunked) {
      for (;;) {
        size_t nl;
        while ((nl = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return false;
        }
        const size_t n = std::strtoul(buf_.c_str(), nullptr, 16);
        buf_.erase(0, nl + 2);
        while (buf_.size() < n + 2) {
          if (!fill()) return false;
        }
        out.body.append(buf_, 0, n);
        buf_.erase(0, n + 2);
        if (n == 0) break;
      }
    } else {
      while (buf_.size() < len) {
        if (!fill()) return false;
      }
      out.body = buf_.substr(0, len);
      buf_.erase(0, len);
    }
    if (closeAfter) close();
    return true;
  }

  int port_;
  int fd_ = -1;
  std::string buf_;
};

std::string content(uint64_t seed, size_t n) {
  std::string s(n, '\0');
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    std::memcpy(s.data() + i, &v, std::min<size_t>(8, n - i));
  }
  return s;
}

class Client {
 public:
  Client(const Options& o, int id) : o_(o), id_(id), conn_(o.port) {}

  // An upload of bytes to rel (below the user folder); true when the answer
  // says it landed.
  bool upload(const std::string& rel, const std::string& bytes, Response& r) {
    std::string head, body;
    if (o_.dav) {
      head = "PUT /dav/" + o_.user + rel + " HTTP/1.1\r\nHost: b\r\nContent-Length: " + std::to_string(bytes.size()) +
             "\r\n\r\n";
      body = bytes;
    } else {
      const std::string b = "----nuvarobench" + std::to_string(id_);
      body = "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"f.bin\"\r\n" +
             "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + b + "--\r\n";
      head = "PUT /v1/file/" + o_.user + rel + "?overwrite=true HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " +
             o_.token + "\r\nContent-Type: multipart/form-data; boundary=" + b +
             "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    }
    if (!conn_.Do(head, body, r)) return false;
    return o_.dav ? (r.status == 201 || r.status == 204)
                  : (r.status == 200 && r.body.find("\"code\":0") != r.body.npos);
  }
  bool get(const std::string& path, Response& r) {
    std::string head = "GET " + path + " HTTP/1.1\r\nHost: b\r\n";
    if (!o_.dav) head += "Authorization: Bearer " + o_.token + "\r\n";
    head += "\r\n";
    return conn_.Do(head, "", r);
  }
  bool del(const std::string& rel, Response& r) {
    std::string head = o_.dav ? "DELETE /dav/" + o_.user + rel + " HTTP/1.1\r\nHost: b\r\n\r\n"
                              : "DELETE /v1/file/" + o_.user + rel + " HTTP/1.1\r\nHost: b\r\nAuthorization: Bearer " +
                                    o_.token + "\r\n\r\n";
    if (!conn_.Do(head, "", r)) return false;
    return o_.dav ? (r.status == 204 || r.status == 200) : (r.status == 200);
  }
  std::string fileURL(const std::string& rel) const {
    return o_.dav ? "/dav/" + o_.user + rel : "/v1/file/" + o_.user + rel;
  }

  const Options& o_;
  int id_;
  Conn conn_;
};

struct Totals {
  std::mutex mu;
  std::vector<double> uploadMs;
  std::map<std::string, long> counts;
  std::vector<std::string> wrong;  // the first few, for the report
  long wrongTotal = 0;
  void add(const std::string& k, long n = 1) { counts[k] += n; }
  void bad(const std::string& what) {
    ++wrongTotal;
    if (wrong.size() < 20) wrong.push_back(what);
  }
};

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p / 100.0 * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void mixed(const Options& o) {
  Totals t;
  std::atomic<long> ops{0};
  const auto until = Clock::now() + std::chrono::seconds(o.seconds);
  std::vector<std::thread> threads;
  for (int id = 0; id < o.clients; ++id) {
    threads.emplace_back([&, id] {
      Client c(o, id);
      std::mt19937 rng(static_cast<uint32_t>(1000 + id));
      std::map<std::string, std::string> mine;  // rel -> bytes now stored
      std::vector<double> lat;
      std::map<std::string, long> counts;
      std::vector<std::string> bad;
      long n = 0;
      auto wrong = [&](const std::string& what, const Response& r) {
        bad.push_back(what + " -> " + std::to_string(r.status) + " " + r.body.substr(0, 160));
      };
      while (Clock::now() < until && ops.fetch_add(1) < o.maxOps) {
        ++n;
        const int draw = static_cast<int>(rng() % 100);
        Response r;
        if (draw < 40 || mine.empty()) {
          const std::string rel = "/load/c" + std::to_string(id) + "/f" + std::to_string(rng() % 16) + ".bin";
          const std::string bytes = content((uint64_t(id) << 40) | uint64_t(n), 4096 + rng() % (252 * 1024));
          const auto t0 = Clock::now();
          const bool ok = c.upload(rel, bytes, r);
          lat.push_back(ms(Clock::now() - t0));
          counts["upload"]++;
          if (!ok) {
            wrong("upload " + rel, r);
            // Whatever is there now is not known: read it back next time.
            mine.erase(rel);
          } else {
            mine[rel] = bytes;
          }
        } else if (draw < 70) {
          auto it = mine.begin();
          std::advance(it, static_cast<long>(rng() % mine.size()));
          counts["download"]++;
          if (!c.get(c.fileURL(it->first), r) || r.status != 200 || r.body != it->second)
            wrong("download " + it->first + " (" + std::to_string(r.body.size()) + " of " +
                      std::to_string(it->second.size()) + " bytes)",
                  Response{r.status, ""});
        } else if (draw < 80) {
          counts["list"]++;
          if (o.dav) continue;
          if (!c.get("/v1/file/list/" + o.user + "/load/c" + std::to_string(id), r) || r.status != 200) {
            wrong("list", r);
            continue;
          }
          for (const auto& [rel, bytes] : mine) {
            const std::string name = "\"name\":\"" + rel.substr(rel.rfind('/') + 1) + "\"";
            if (r.body.find(name) == std::string::npos) wrong("list lacks " + rel, Response{r.status, ""});
          }
        } else {
          const std::string rel = "/Trash/c" + std::to_string(id) + "-" + std::to_string(n);
          counts["trash"]++;
          const auto t0 = Clock::now();
          const bool ok = c.upload(rel, content(n, 4096), r);
          lat.push_back(ms(Clock::now() - t0));
          counts["upload"]++;
          if (!ok) {
            wrong("upload " + rel, r);
            continue;
          }
          if (!c.del(rel, r)) wrong("delete " + rel, r);
        }
      }
      std::lock_guard g(t.mu);
      t.uploadMs.insert(t.uploadMs.end(), lat.begin(), lat.end());
      for (auto& [k, v] : counts) t.add(k, v);
      for (auto& b : bad) t.bad(b);
    });
  }
  for (auto& th : threads) th.join();
  std::printf("ops");
  for (auto& [k, v] : t.counts) std::printf(" %s=%ld", k.c_str(), v);
  std::printf("\nwrong=%ld\n", t.wrongTotal);
  for (auto& w : t.wrong) std::printf("  wrong: %s\n", w.c_str());
  std::printf("upload_ms p50=%.2f p99=%.2f max=%.2f n=%zu\n", pct(t.uploadMs, 50), pct(t.uploadMs, 99),
              pct(t.uploadMs, 100), t.uploadMs.size());
}

void serial(const Options& o) {
  Client c(o, 0);
  std::vector<double> lat;
  long bad = 0;
  for (int i = 0; i < o.count; ++i) {
    Response r;
    const std::string rel = "/load/serial/s" + std::to_string(i) + ".bin";
    const auto t0 = Clock::now();
    if (!c.upload(rel, content(uint64_t(i), o.size), r)) ++bad;
    lat.push_back(ms(Clock::now() - t0));
  }
  double sum = 0;
  for (double v : lat) sum += v;
  std::printf("serial n=%zu wrong=%ld mean_ms=%.3f p50=%.3f p99=%.3f\n", lat.size(), bad,
              sum / static_cast<double>(lat.size()), pct(lat, 50), pct(lat, 99));
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: upload_load mixed|serial --port P --token T --user U ...\n");
    return 2;
  }
  o.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port")
      o.port = std::atoi(next().c_str());
    else if (a == "--token")
      o.token = next();
    else if (a == "--user")
      o.user = next();
    else if (a == "--clients")
      o.clients = std::atoi(next().c_str());
    else if (a == "--seconds")
      o.seconds = std::atoi(next().c_str());
    else if (a == "--max-ops")
      o.maxOps = std::atol(next().c_str());
    else if (a == "--count")
      o.count = std::atoi(next().c_str());
    else if (a == "--size")
      o.size = std::strtoul(next().c_str(), nullptr, 10);
    else if (a == "--dav")
      o.dav = true;
    else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  // Bounded whatever is asked.
  o.clients = std::clamp(o.clients, 1, 256);
  o.seconds = std::clamp(o.seconds, 1, 120);
  o.count = std::clamp(o.count, 1, 100000);
  if (o.mode == "mixed") {
    mixed(o);
  } else if (o.mode == "serial") {
    serial(o);
  } else {
    std::fprintf(stderr, "unknown mode %s\n", o.mode.c_str());
    return 2;
  }
  return 0;
}
