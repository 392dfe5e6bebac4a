#include "platform/http/server.h"

#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/http/conn.h"
#include "platform/http/util.h"
#include "platform/net/tcp.h"

namespace nuvaro::http {

struct Server::State {
  std::shared_ptr<const Router> router;
  ServerOptions opt;
  std::mutex mu;
  std::condition_variable cv;
  std::set<net::Conn*> conns;  // open connections, for Close
  std::vector<std::shared_ptr<net::Listener>> listeners;
  int active = 0;
  int rejecting = 0;
  bool closed = false;

  void log(std::string_view line) const {
    if (opt.ErrorLog)
      opt.ErrorLog(line);
    else
      fmt::print(stderr, "{}\n", line);
  }

  // Registers a connection; false once the server is closed.
  bool enter(net::Conn* c) {
    std::lock_guard lk(mu);
    if (closed) return false;
    conns.insert(c);
    ++active;
    return true;
  }
  void leave(net::Conn* c) {
    std::lock_guard lk(mu);
    conns.erase(c);
    --active;
    cv.notify_all();
  }
};

namespace {

// Accept failures that pass: the process is out of descriptors or memory
// for a moment, or one connection could not be set up.
bool passing(const Error& e) {
  switch (e.sys) {
    case 0:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case EPROTO:
    case EPERM:
    case ECONNRESET:
      return true;
    default:
      return false;
  }
}

// sendfile has no flag against SIGPIPE: a peer gone mid-download would
// otherwise end the process where it does not ignore the signal. Blocked,
// it stays pending on the connection's own thread and goes with it.
void blockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The connections of one listener per peer address.
class AddrShare {
 public:
  // Takes a slot for key; false when key holds max already.
  bool take(const std::string& key, int max) {
    std::lock_guard lk(mu_);
    int& n = held_[key];
    if (n >= max) return false;
    ++n;
    return true;
  }
  void give(const std::string& key) {
    std::lock_guard lk(mu_);
    auto it = held_.find(key);
    if (it != held_.end() && --it->second <= 0) held_.erase(it);
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, int> held_;
};

// The connections of one listener that wait idle for their next request,
// the one waiting longest first. When the listener is full a newcomer takes
// the place of the first: an idle connection costs its client nothing to
// open again, while the newcomer would otherwise be refused.
class IdleConns {
 public:
  struct Entry {
    std::shared_ptr<net::Conn> conn;
    std::list<Entry*>::iterator pos;
    bool idle = false;
    bool reclaimed = false;
  };

  // The connection starts (idle) or stops waiting; false once reclaimed.
  bool mark(Entry& e, bool idle) {
    std::lock_guard lk(mu_);
    if (e.reclaimed) return false;
    if (idle && !e.idle) e.pos = list_.insert(list_.end(), &e);
    if (!idle && e.idle) list_.erase(e.pos);
    e.idle = idle;
    return true;
  }
  // The connection's thread ends.
  void leave(Entry& e) {
    std::lock_guard lk(mu_);
    if (e.idle) list_.erase(e.pos);
    e.idle = false;
    if (e.reclaimed) --ending_;
  }
  // Ends the connection idle longest; false when none is idle.
  bool reclaim() {
    std::shared_ptr<net::Conn> c;
    {
      std::lock_guard lk(mu_);
      if (list_.empty()) return false;
      Entry* e = list_.front();
      list_.pop_front();
      e->idle = false;
      e->reclaimed = true;
      ++ending_;
      c = e->conn;
    }
    // Plain TCP closes at once; TLS says goodbye first, which a peer that
    // reads nothing could hold up for a while: not on the accepting thread.
    if (dynamic_cast<net::TCPConn*>(c.get())) {
      (void)c->Close();
      return true;
    }
    try {
      std::thread([c] { (void)c->Close(); }).detach();
    } catch (const std::system_error&) {
      (void)c->Close();
    }
    return true;
  }
  // Reclaimed connections whose threads have not ended yet: their slots are
  // already given to newcomers.
  int ending() {
    std::lock_guard lk(mu_);
    return ending_;
  }

 private:
  std::mutex mu_;
  std::list<Entry*> list_;
  int ending_ = 0;
};

// Answers a connection beyond the cap and ends it.
void reject(const std::shared_ptr<net::Conn>& c) {
  static constexpr std::string_view k503 =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: 23\r\n\r\n503 Service Unavailable";
  (void)c->SetDeadline(net::Clock::now() + std::chrono::seconds(2));
  if (c->Write(k503.data(), k503.size())) {
    // Take in the request it sent, so closing does not reset the answer away.
    (void)c->SetReadDeadline(net::Clock::now() + std::chrono::milliseconds(500));
    char tmp[4096];
    for (int i = 0; i < 16; ++i) {
      auto r = c->Read(tmp, sizeof tmp);
      if (!r || *r == 0) break;
    }
  }
  (void)c->Close();
}

}  // namespace

Server::Server(std::shared_ptr<const Router> router, ServerOptions opt) : st_(std::make_shared<State>()) {
  st_->router = std::move(router);
  st_->opt = std::move(opt);
}

Server::~Server() { Close(); }

Result<void> Server::Serve(std::shared_ptr<net::Listener> ln) {
  {
    std::lock_guard lk(st_->mu);
    if (st_->closed) return Err(ErrKind::Closed, "http: server closed");
    st_->listeners.push_back(ln);
  }
  auto count = std::make_shared<std::atomic<int>>(0);
  auto share = std::make_shared<AddrShare>();
  auto idle = std::make_shared<IdleConns>();
  int backoff_ms = 0;
  for (;;) {
    auto ac = ln->Accept();
    if (!ac) {
      if (ac.error().Is(ErrKind::Closed) || !passing(ac.error())) return std::unexpected(std::move(ac.error()));
      backoff_ms = backoff_ms == 0 ? 5 : std::min(backoff_ms * 2, 1000);
      st_->log(fmt::format("http: Accept error: {}; retrying in {}ms", ac.error().msg, backoff_ms));
      std::this_thread::sleep_for(std::chrono::milliseconds(backoff_ms));
      continue;
    }
    backoff_ms = 0;
    auto connected = net::Clock::now();
    std::shared_ptr<net::Conn> c = std::move(*ac);
    bool full = count->load(std::memory_order_relaxed) - idle->ending() >= st_->opt.MaxConns;
    bool over = false;
    // One address gets a share of the slots, so another always finds one.
    // A trusted proxy is exempt: it speaks for all the clients behind it,
    // and takes their slow bodies on itself.
    std::string key;
    if (st_->opt.MaxConnsPerAddr > 0) {
      std::string remote = c->RemoteAddr();
      std::string_view host = util::HostOf(remote);
      if (!st_->router->IsTrustedProxy(host)) key = util::ShareKey(host);
      if (!key.empty() && !share->take(key, st_->opt.MaxConnsPerAddr)) {
        over = true;
        key.clear();
      }
    }
    // A full listener makes room by ending the connection idle longest.
    if (!over && full && !idle->reclaim()) {
      over = true;
      if (!key.empty()) share->give(key);
      key.clear();
    }
    if (over) {
      // The answer may need a TLS handshake: it runs on a thread of its own,
      // a few at most; beyond them the connection just closes.
      bool spare;
      {
        std::lock_guard lk(st_->mu);
        spare = st_->rejecting < 64;
        if (spare) ++st_->rejecting;
      }
      if (!spare || !st_->enter(c.get())) {
        if (spare) {
          std::lock_guard lk(st_->mu);
          --st_->rejecting;
        }
        (void)c->Close();
        continue;
      }
      try {
        std::thread([st = st_, c] {
          reject(c);
          {
            std::lock_guard lk(st->mu);
            --st->rejecting;
          }
          st->leave(c.get());
        }).detach();
      } catch (const std::system_error& e) {
        (void)c->Close();
        {
          std::lock_guard lk(st_->mu);
          --st_->rejecting;
        }
        st_->leave(c.get());
      }
      continue;
    }
    if (!st_->enter(c.get())) {
      (void)c->Close();
      if (!key.empty()) share->give(key);
      return Err(ErrKind::Closed, "http: server closed");
    }
    count->fetch_add(1, std::memory_order_relaxed);
    try {
      std::thread([st = st_, c, count, share, idle, key, connected] {
        blockSigpipe();
        IdleConns::Entry entry{.conn = c};
        {
          detail::Conn conn(c, *st->router, st->opt, connected,
                            [&idle = *idle, &entry](bool waiting) { return idle.mark(entry, waiting); });
          conn.Serve();
        }
        idle->leave(entry);
        if (!key.empty()) share->give(key);
        count->fetch_sub(1, std::memory_order_relaxed);
        st->leave(c.get());
      }).detach();
    } catch (const std::system_error& e) {
      st_->log(fmt::format("http: no thread for a connection: {}", e.what()));
      (void)c->Close();
      if (!key.empty()) share->give(key);
      count->fetch_sub(1, std::memory_order_relaxed);
      st_->leave(c.get());
    }
  }
}

void Server::Close() {
  std::unique_lock lk(st_->mu);
  if (!st_->closed) {
    st_->closed = true;
    for (auto& l : st_->listeners) (void)l->Close();
    for (auto* c : st_->conns) (void)c->Close();
  }
  st_->cv.wait(lk, [&] { return st_->active == 0; });
}

int Server::TEST_ActiveConns() const {
  std::lock_guard lk(st_->mu);
  return st_->active;
}

}  // namespace nuvaro::http
