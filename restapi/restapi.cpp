#include "restapi/restapi.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/ip/ip.h"
#include "dto/event/event.h"
#include "dto/props/props.h"
#include "openssl/listener.h"
#include "platform/encoding/base64.h"
#include "platform/http/server.h"
#include "platform/net/net.h"
#include "restapi/core/core.h"
#include "restapi/router.h"

namespace nuvaro::restapi {

namespace {

// Fills an empty hostname setting with the system's host name; failures are
// not reported.
void syncHostInfo() {
  if (!props::String(props::key::Hostname).empty()) return;
  props::Set(props::key::Hostname, ip::SystemHostname());
  (void)props::Flush();
}

// Removes events older than days, at once and then every hour, for the life
// of the process.
void eventCleaner(int64_t days) {
  if (days <= 0) return;
  static std::jthread* task = new std::jthread([days](std::stop_token st) {
    std::mutex mu;
    std::condition_variable_any cv;
    const logger::Log& log = state().log;
    while (!st.stop_requested()) {
      if (auto n = event::Cleaner(days); !n) {
        log.Error(n.error().msg);
      } else {
        log.Infof("{} event log deleted", *n);
      }
      std::unique_lock lk(mu);
      cv.wait_for(lk, st, std::chrono::hours(1), [] { return false; });
    }
  });
  (void)task;
}

}  // namespace

void Init(const logger::Log& log, config::Config* cfg, const std::string& keyText, std::shared_ptr<db::DB> db,
          int64_t eventDays) {
  State& s = state();
  s.log = log;
  s.cfg = cfg;
  core::Init(log);

  if (!keyText.empty()) {
    bool ok = true;
    s.fileKey = base64::DecodePrefix(keyText, &ok);
    if (!ok) log.Error("fail to decode file key, it is not valid base64");
  }

  // Init reloads the settings; a failure leaves whatever the store holds.
  if (auto r = props::Init(db); !r) log.Error(r.error().msg);
  syncHostInfo();

  if (!db) throw std::runtime_error("db is nil");
  if (auto r = event::Init(db); !r) throw std::runtime_error(r.error().msg);
  eventCleaner(eventDays);
}

const std::string& FileKey() { return state().fileKey; }

namespace {

// The HTTPS listener; a context or listener that cannot be made ends the
// process with a panic line.
std::shared_ptr<net::Listener> newOpensslListener(const std::string& address) {
  const State& s = state();
  auto ctx = detail::newCtxFromFiles(s.cfg->TLS);
  if (!ctx) s.log.Panic("fail to create ctx with cert and key file, " + ctx.error().msg);
  auto ln = openssl::Listen("tcp", address, *ctx);
  if (!ln) s.log.Panic("fail to listen TLS, " + ln.error().msg);
  return *ln;
}

// Serves one listener with a router of its own until it fails, which ends
// the process.
void newServer(bool tls) {
  const State& s = state();
  auto router = NewRouter(s.cfg->JWT.Expire.value_or(config::ExpireCfg{}));
  const int64_t port = tls ? s.cfg->RestAPI.TLS.Port : s.cfg->RestAPI.Plain.Port;
  const std::string address = fmt::format(":{}", port);
  std::shared_ptr<net::Listener> ln;
  if (tls) {
    s.log.Infof("Starting TLS Server at {}", address);
    ln = newOpensslListener(address);
  } else {
    s.log.Infof("Starting Server at {}", address);
    auto l = net::Listen("tcp", address);
    if (!l) s.log.Fatal(l.error().msg);
    ln = *l;
  }
  http::ServerOptions opt;
  opt.ErrorLog = [log = s.log](std::string_view msg) { log.Error(msg); };
  // A client must finish its request header within the configured time (30 s
  // when unset), so idle sockets cannot hold every connection slot; the idle
  // limit and the wait for a client to take an answer follow it.
  if (s.cfg->RestAPI.Timeout.count() > 0) {
    opt.ReadHeaderTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(s.cfg->RestAPI.Timeout);
    if (opt.ReadHeaderTimeout.count() == 0) opt.ReadHeaderTimeout = std::chrono::milliseconds(1);
  }
  auto* server = new http::Server(router, opt);  // serves for the life of the process
  auto r = server->Serve(ln);
  s.log.Fatal(r ? std::string("listener closed, ") + address : r.error().msg);
}

}  // namespace

void NewServer() {
  const State& s = state();
  // The listener tasks run for the life of the process.
  if (s.cfg->RestAPI.Plain.Use) std::thread([] { newServer(false); }).detach();
  if (s.cfg->RestAPI.TLS.Use) std::thread([] { newServer(true); }).detach();
}

}  // namespace nuvaro::restapi
