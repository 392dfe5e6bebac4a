// The mount's request loop.
//
// libfuse's multi-threaded loop keeps every idle worker blocked in read(2)
// on the device, and the kernel gives a request to the worker that has
// waited longest: a serial stream (a writer's requests, each sent when the
// last is answered) goes round the idle workers, every request to a thread
// whose caches and CPU have gone cold. Here one worker, the reader, waits
// for a request, and a worker that has answered one takes that place again
// at once when it is free: the thread that answered a request of a stream
// reads the next. While no reader waits, a second worker, the watcher,
// waits in epoll for the next request (armed one shot for just that time,
// so a stream served by the reader never wakes it) and becomes the reader
// then. The other workers wait, the last to go idle first.
//
// When the watcher has taken over and yet another request waits on the
// device, requests come side by side (a file's read-ahead sends several at
// once), and a chain of hand-overs would serve them one after the other:
// then every idle worker waits in read(2), as in libfuse's loop, until
// kCalm requests in a row have found no other waiting.

#include "fuse/loop.h"

#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "fuse/callbacks.h"
#include "platform/io/io.h"

namespace nuvaro::fuse {
namespace {

// Idle workers kept; those beyond end (as in libfuse's own loop).
constexpr size_t kMaxIdle = 10;
// Requests in a row that found no other waiting, after which the workers go
// back to one reader.
constexpr int kCalm = 64;

// The signals that end the loop. Workers take them only while blocked in
// read(2) on the device, where they end the wait (EINTR).
sigset_t termination() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, s);
  return set;
}

// The signals that end the loop, and SIGQUIT, which libfuse also keeps away
// from its workers.
sigset_t workerBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

class Loop {
 public:
  Loop(struct fuse_session* se, struct fuse_chan* ch) : se_(se), ch_(ch), dev_(fuse_chan_fd(ch)) {}

  // Serves until the session ends; -1 when it failed, else 0. The calling
  // thread only waits, for the end and for the termination signals.
  int run() {
    if (!setUp()) return -1;
    // The signal that ends a worker's wait in read(2): one that libfuse
    // catches. A signal ignored when the program started (nohup, a shell's
    // background job) is left so by libfuse and would not end the wait.
    for (int s : {SIGTERM, SIGHUP, SIGINT}) {
      struct sigaction sa = {};
      if (::sigaction(s, nullptr, &sa) == 0 && sa.sa_handler != SIG_IGN && sa.sa_handler != SIG_DFL) {
        kick_ = s;
        break;
      }
    }
    sigset_t blocked = workerBlocked(), old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    bool started = false;
    {
      std::lock_guard lk(mu_);
      started = spawn();
    }
    if (started) {
      // The termination signals get through only while waiting here, so
      // none can slip in between the check and the wait.
      sigset_t waitMask = old;
      for (int s : {SIGINT, SIGTERM, SIGHUP}) sigdelset(&waitMask, s);
      // A termination signal taken by a worker just before or after its
      // read(2) only marks the session ended, and that worker may then block
      // in the read with nothing left to come: look at the mark now and then.
      struct pollfd p = {wake_.get(), POLLIN, 0};
      const struct timespec recheck = {0, 200 * 1000 * 1000};
      while (fuse_session_exited(se_) == 0) {
        if (::ppoll(&p, 1, &recheck, &waitMask) > 0) break;
      }
    }
    stop(!started);
    std::vector<std::unique_ptr<Worker>> all;
    {
      std::unique_lock lk(mu_);
      // A worker blocked in read(2) ends its wait on a termination signal
      // (libfuse's handler, installed without SA_RESTART, only marks the
      // session ended). One that takes it just before the read blocks gets
      // it again.
      while (running_ > 0) {
        for (auto& w : workers_) {
          if (kick_ != 0 && w->inRead.load()) pthread_kill(w->thread.native_handle(), kick_);
        }
        ended_.wait_for(lk, std::chrono::milliseconds(5));
      }
      all = std::move(workers_);
      for (auto& w : finished_) all.push_back(std::move(w));
      finished_.clear();
    }
    for (auto& w : all) w->thread.join();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return failed_ ? -1 : 0;
  }

 private:
  struct Worker {
    std::thread thread;
    std::condition_variable cv;
    bool woken = false;
    bool watched = false;  // became the reader as the watcher
    std::atomic<bool> inRead{false};
    std::unique_ptr<char[]> buf;
    size_t size = 0;
  };

  bool setUp() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return setUpFailed("eventfd");
    watch_.reset(::epoll_create1(EPOLL_CLOEXEC));
    if (!watch_) return setUpFailed("epoll_create1");
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    if (::epoll_ctl(watch_.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return setUpFailed("epoll_ctl");
    return true;
  }

  static bool setUpFailed(const char* call) {
    gwLog(3, fmt::format("fuse loop: {}: {}", call, std::strerror(errno)));
    return false;
  }

  // A new worker (under mu_); false when no thread could be made.
  bool spawn() {
    if (stopping_) return false;
    auto w = std::make_unique<Worker>();
    try {
      w->size = fuse_chan_bufsize(ch_);
      w->buf.reset(new char[w->size]);
      // Blocks the signals of workerBlocked() as the thread that makes it.
      Worker* p = w.get();
      w->thread = std::thread([this, p] { work(p); });
      ++running_;
    } catch (const std::exception& e) {
      gwLog(3, fmt::format("fuse loop: no new worker, {}", e.what()));
      return false;
    }
    workers_.push_back(std::move(w));
    return true;
  }

  // Ends the loop: every worker sees it before its next request (under mu_
  // or not).
  void stop(bool failed) {
    {
      std::lock_guard lk(mu_);
      if (failed) failed_ = true;
      if (stopping_) return;
      stopping_ = true;
      stopped_.store(true);
      for (Worker* w : idle_) w->cv.notify_one();
      idle_.clear();
    }
    fuse_session_exit(se_);
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // The watcher waits for the next request only while there is no reader.
  // Disarmed, the device must not be in watch_ at all: an entry changed to
  // no events still wakes the watcher on every request (epoll always adds
  // EPOLLERR and EPOLLHUP). One that has fired is inert until armed again.
  void arm(bool on) {
    if (on == armed_) return;
    struct epoll_event ev = {};
    ev.events = EPOLLIN | EPOLLONESHOT;
    ev.data.fd = dev_;
    int r = 0;
    if (!on) {
      r = ::epoll_ctl(watch_.get(), EPOLL_CTL_DEL, dev_, nullptr);
      if (r != 0 && errno == ENOENT) r = 0;
    } else {
      // fired_ is the watcher's word, which a removal may have overtaken.
      r = ::epoll_ctl(watch_.get(), fired_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, dev_, &ev);
      if (r != 0 && (errno == ENOENT || errno == EEXIST)) {
        r = ::epoll_ctl(watch_.get(), fired_ ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, dev_, &ev);
      }
    }
    if (r != 0) return;
    armed_ = on;
    fired_ = false;
  }

  // The last reader has a request: someone must wait for the next one.
  void cover() {
    if (!parallel_ && watching_) {
      arm(true);
      if (armed_) return;
    }
    if (!idle_.empty()) {
      wake(*idle_.back());
      idle_.pop_back();
      return;
    }
    for (auto& w : finished_) w->thread.join();
    finished_.clear();
    // None made: this worker reads again once it has answered.
    (void)spawn();
  }

  // Whether a request waits on the device now.
  bool pending() const {
    struct pollfd p = {dev_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
  }

  static void wake(Worker& w) {
    w.woken = true;
    w.cv.notify_one();
  }

  // Waits for a request as a reader: 1 with one in fb, 0 when the session
  // has ended, -1 when the device failed.
  int receive(Worker& w, struct fuse_buf& fb, struct fuse_chan*& ch) {
    const sigset_t term = termination();
    for (;;) {
      fb = {};
      fb.mem = w.buf.get();
      fb.size = w.size;
      ch = ch_;
      w.inRead.store(true);
      pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
      // A signal taken since the last read ended the session already.
      const int n = stopped_.load() || fuse_session_exited(se_) != 0 ? 0 : fuse_session_receive_buf(se_, &fb, &ch);
      pthread_sigmask(SIG_BLOCK, &term, nullptr);
      w.inRead.store(false);
      if (n == -EINTR || n == -EAGAIN) continue;
      if (n < 0) return -1;
      return n == 0 ? 0 : 1;
    }
  }

  void work(Worker* w) {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      if (readers_ == 0 || (parallel_ && readers_ < static_cast<int>(kMaxIdle))) {
        ++readers_;
        arm(false);
        struct fuse_buf fb = {};
        struct fuse_chan* ch = nullptr;
        lk.unlock();
        const int got = receive(*w, fb, ch);
        lk.lock();
        --readers_;
        if (got <= 0) {
          lk.unlock();
          stop(got < 0);
          lk.lock();
          break;
        }
        if (parallel_ || w->watched) {
          // Another request already waiting: they come side by side.
          const bool more = pending();
          if (!parallel_ && more) {
            parallel_ = true;
            calm_ = 0;
            for (Worker* i : idle_) wake(*i);
            idle_.clear();
          } else if (parallel_ && more) {
            calm_ = 0;
          } else if (parallel_ && ++calm_ >= kCalm) {
            parallel_ = false;  // the readers still waiting take one request each, then go
          }
        }
        w->watched = false;
        if (readers_ == 0) cover();
        ++busy_;
        lk.unlock();
        fuse_session_process_buf(se_, &fb, ch);
        lk.lock();
        --busy_;
        continue;
      }
      if (!watching_) {
        watching_ = true;
        lk.unlock();
        struct epoll_event ev = {};
        const int n = ::epoll_wait(watch_.get(), &ev, 1, -1);
        lk.lock();
        watching_ = false;
        // Fired: one shot, disarmed now. The reader's place is free unless
        // a worker has come back to it meanwhile.
        if (n == 1 && ev.data.fd == dev_) {
          armed_ = false;
          fired_ = true;
          w->watched = true;
        }
        continue;
      }
      if (idle_.size() >= kMaxIdle) {
        // Not needed now: leave, to be joined by the next spawn or the end.
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
          if (it->get() == w) {
            finished_.push_back(std::move(*it));
            workers_.erase(it);
            break;
          }
        }
        break;
      }
      w->woken = false;
      idle_.push_back(w);
      w->cv.wait(lk, [&] { return w->woken || stopping_; });
    }
    --running_;
    ended_.notify_all();
  }

  struct fuse_session* se_;
  struct fuse_chan* ch_;
  int dev_;
  io::Fd wake_;   // readable once the loop ends
  io::Fd watch_;  // the watcher's epoll: wake_, and the device (one shot) while armed

  std::mutex mu_;
  int readers_ = 0;                   // workers waiting for a request on the device
  int busy_ = 0;                      // workers serving one
  bool parallel_ = false;             // every idle worker waits on the device
  int calm_ = 0;                      // requests in a row that came while none was served
  int running_ = 0;                   // workers not yet out of work()
  int kick_ = 0;                      // the signal that ends a wait in read(2); 0: none caught
  std::atomic<bool> stopped_{false};  // stopping_, read without mu_
  std::condition_variable ended_;     // running_ went down
  bool watching_ = false;             // a worker waits in epoll
  bool armed_ = false;                // the device is armed in watch_
  bool fired_ = false;                // it is in watch_, fired and inert
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<Worker*> idle_;  // waiting on their cv; the last one is woken first
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> finished_;  // left while idle, to join
};

}  // namespace

int Serve(int argc, char** argv, const struct fuse_operations& op) {
  char* mountPoint = nullptr;
  int multithreaded = 0;
  struct fuse* f = fuse_setup(argc, argv, &op, sizeof op, &mountPoint, &multithreaded, nullptr);
  if (f == nullptr) return 1;
  int res = -1;
  if (fuse_start_cleanup_thread(f) == 0) {
    struct fuse_session* se = fuse_get_session(f);
    res = Loop(se, fuse_session_next_chan(se, nullptr)).run();
    fuse_stop_cleanup_thread(f);
  }
  fuse_teardown(f, mountPoint);
  return res == -1 ? 1 : 0;
}

}  // namespace nuvaro::fuse
