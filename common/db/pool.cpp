// The connection pool and the DB and Tx built on it.
//
// The pool lock only guards the bookkeeping: connecting, closing and every
// statement run outside it, so one slow connect never stalls the threads
// that could use an idle connection.

#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "common/db/driver.h"

namespace nuvaro::db::detail {
namespace {

class Pool {
 public:
  explicit Pool(std::unique_ptr<Driver> drv) : drv_(std::move(drv)) {}

  // An idle connection when there is one, else a new one. fresh: always a
  // new one (room is made by closing the oldest idle one at the limit).
  Result<std::unique_ptr<DriverConn>> Get(bool fresh = false) {
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return Err(ErrKind::Closed, std::string(kErrClosed));
      if (fresh && maxOpen_ > 0 && open_ >= maxOpen_ && !idle_.empty()) {
        auto old = std::move(idle_.front());
        idle_.erase(idle_.begin());
        --open_;
        lk.unlock();
        old.reset();
        lk.lock();
        continue;
      }
      if (!fresh && !idle_.empty()) {
        auto c = std::move(idle_.back());
        idle_.pop_back();
        ++inUse_;
        lk.unlock();
        if (c->Alive()) return c;
        c.reset();  // the server closed it while idle
        lk.lock();
        --inUse_;
        --open_;
        cv_.notify_one();
        continue;
      }
      if (maxOpen_ > 0 && open_ >= maxOpen_) {
        ++waiters_;
        cv_.wait(lk);
        --waiters_;
        continue;
      }
      ++open_;
      ++inUse_;
      lk.unlock();
      auto c = drv_->Connect();
      if (!c) {
        lk.lock();
        --open_;
        --inUse_;
        cv_.notify_one();
      }
      return c;
    }
  }

  // Hands a connection back: kept idle when it is sound and there is room
  // (or a thread waits for one), closed otherwise.
  void Put(std::unique_ptr<DriverConn> c) {
    std::unique_lock lk(mu_);
    --inUse_;
    if (!closed_ && !c->Dropped() && (std::ssize(idle_) < maxIdle_ || waiters_ > 0)) {
      idle_.push_back(std::move(c));
    } else {
      --open_;
    }
    cv_.notify_one();
    lk.unlock();
    c.reset();
  }

  void SetMaxOpen(int n) { setLimits(&maxOpen_, n); }
  void SetMaxIdle(int n) { setLimits(&maxIdle_, n); }

  DBStats Stats() const {
    std::lock_guard lk(mu_);
    return DBStats{.MaxOpenConnections = maxOpen_,
                   .OpenConnections = open_,
                   .InUse = inUse_,
                   .Idle = static_cast<int>(idle_.size())};
  }

  void Close() {
    std::unique_lock lk(mu_);
    closed_ = true;
    auto all = std::move(idle_);
    idle_.clear();
    open_ -= static_cast<int>(all.size());
    cv_.notify_all();
    lk.unlock();
    all.clear();
  }

 private:
  // Sets one limit (0 or less: no limit on open connections, none kept idle),
  // keeps the idle limit within the open limit, and closes surplus idle
  // connections after the lock is gone.
  void setLimits(int* limit, int n) {
    std::unique_lock lk(mu_);
    *limit = n > 0 ? n : 0;
    if (maxOpen_ > 0 && maxIdle_ > maxOpen_) maxIdle_ = maxOpen_;
    auto extra = trimIdle();
    cv_.notify_all();
    lk.unlock();
  }

  // Called with the lock held; the caller destroys the result after unlocking.
  std::vector<std::unique_ptr<DriverConn>> trimIdle() {
    std::vector<std::unique_ptr<DriverConn>> extra;
    while (std::ssize(idle_) > maxIdle_) {
      extra.push_back(std::move(idle_.front()));
      idle_.erase(idle_.begin());
      --open_;
    }
    return extra;
  }

  std::unique_ptr<Driver> drv_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<DriverConn>> idle_;  // most recently used last
  int open_ = 0;
  int inUse_ = 0;
  int waiters_ = 0;
  int maxOpen_ = 0;
  int maxIdle_ = 2;
  bool closed_ = false;
};

class PoolTx : public Tx {
 public:
  using Querier::Exec;
  using Querier::Query;

  PoolTx(std::shared_ptr<Pool> pool, std::unique_ptr<DriverConn> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}
  ~PoolTx() override {
    if (conn_) (void)Rollback();
  }

  // Statements of a transaction are never repeated on another connection:
  // the work done so far went with the dropped one.
  Result<std::vector<Row>> Query(std::string_view sql, Args args) override {
    if (!conn_) return Err(ErrKind::Closed, std::string(kErrTxDone));
    return conn_->Query(sql, args);
  }
  Result<ExecResult> Exec(std::string_view sql, Args args) override {
    if (!conn_) return Err(ErrKind::Closed, std::string(kErrTxDone));
    return conn_->Exec(sql, args);
  }
  Result<void> Commit() override {
    if (!conn_) return Err(ErrKind::Closed, std::string(kErrTxDone));
    auto r = conn_->Commit();
    finish();
    return r;
  }
  Result<void> Rollback() override {
    if (!conn_) return Err(ErrKind::Closed, std::string(kErrTxDone));
    auto r = conn_->Rollback();
    finish();
    return r;
  }

 private:
  void finish() { pool_->Put(std::move(conn_)); }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<DriverConn> conn_;
};

class PoolDB : public DB {
 public:
  using Querier::Exec;
  using Querier::Query;

  explicit PoolDB(std::unique_ptr<Driver> drv) : pool_(std::make_shared<Pool>(std::move(drv))) {}
  ~PoolDB() override { pool_->Close(); }

  Result<std::vector<Row>> Query(std::string_view sql, Args args) override {
    return run<std::vector<Row>>(true, [&](DriverConn& c) { return c.Query(sql, args); });
  }
  Result<ExecResult> Exec(std::string_view sql, Args args) override {
    return run<ExecResult>(false, [&](DriverConn& c) { return c.Exec(sql, args); });
  }
  Result<void> Ping() override {
    return run<void>(true, [](DriverConn& c) { return c.Ping(); });
  }

  Result<std::unique_ptr<Tx>> Begin() override {
    for (int attempt = 0;; ++attempt) {
      auto c = pool_->Get(attempt > 0);
      if (!c) return std::unexpected(std::move(c.error()));
      auto r = (*c)->Begin();
      if (r) return std::unique_ptr<Tx>(new PoolTx(pool_, std::move(*c)));
      // A transaction that began on a connection that then dropped is
      // rolled back by the server, so beginning again is always safe.
      bool retry = (*c)->Dropped() && attempt == 0;
      pool_->Put(std::move(*c));
      if (!retry) return std::unexpected(std::move(r.error()));
    }
  }

  void Close() override { pool_->Close(); }
  void SetMaxOpenConns(int n) override { pool_->SetMaxOpen(n); }
  void SetMaxIdleConns(int n) override { pool_->SetMaxIdle(n); }
  DBStats Stats() const override { return pool_->Stats(); }

 private:
  // Runs f on a pooled connection. When the connection turns out to be
  // dropped, it is discarded and f runs once more on a fresh one - for
  // reads always, for writes only when the statement is known not to have
  // run (a write whose reply was lost may have been applied).
  template <class T, class F>
  Result<T> run(bool idempotent, F&& f) {
    for (int attempt = 0;; ++attempt) {
      auto c = pool_->Get(attempt > 0);
      if (!c) return std::unexpected(std::move(c.error()));
      Result<T> r = f(**c);
      bool retry = !r && (*c)->Dropped() && attempt == 0 && (idempotent || (*c)->NotRun());
      pool_->Put(std::move(*c));
      if (!retry) return r;
    }
  }

  std::shared_ptr<Pool> pool_;
};

}  // namespace

std::shared_ptr<DB> NewPoolDB(std::unique_ptr<Driver> drv) { return std::make_shared<PoolDB>(std::move(drv)); }

}  // namespace nuvaro::db::detail
