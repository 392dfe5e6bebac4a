// The mount's request loop.
//
// libfuse's multi-threaded loop keeps every idle worker blocked in read(2)
// on the device, and the kernel gives a request to the worker that has
// waited longest: a serial stream (a writer's requests, each sent when the
// last is answered) goes round the idle workers, every request to a thread
// whose caches and CPU have gone cold.
//
// Here every idle worker waits for the device in an epoll set of its own,
// where the device is an exclusive entry. The kernel offers a request to
// those entries in the order they were made and wakes only the first whose
// worker is waiting: the oldest worker that waits takes it, and the others
// sleep on. A serial stream stays on the thread that answered the last
// request, since that one waits again before the next comes; requests side
// by side go to one waiting worker each, as in libfuse's loop. Nothing is
// armed or unblocked per request: a worker's wait and the read after it
// are the only calls the loop makes for one (the device is non-blocking, so
// a request another worker took first costs a read that finds nothing).
//
// The termination signals stay blocked in the workers; the thread that
// called Serve takes them, and the end wakes every waiting worker through
// an eventfd in each worker's set.

#include "fuse/loop.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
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

// Workers kept waiting; those beyond end (as in libfuse's own loop).
constexpr int kMaxIdle = 10;

// The signals kept away from the workers: the termination signals, which
// the calling thread takes, and SIGQUIT, which libfuse also keeps away.
sigset_t workerBlocked() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) sigaddset(&set, s);
  return set;
}

class Loop {
 public:
  Loop(struct fuse_session* se, struct fuse_chan* ch, void (*ended)())
      : se_(se), ch_(ch), dev_(fuse_chan_fd(ch)), onEnd_(ended) {}

  // Serves until the session ends; -1 when it failed, else 0. The calling
  // thread only waits, for the end and for the termination signals.
  int run() {
    if (!setUp()) return -1;
    sigset_t blocked = workerBlocked(), old;
    pthread_sigmask(SIG_BLOCK, &blocked, &old);
    // Put back at the end without the termination signals: libfuse puts
    // back their default action when it takes the mount down.
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&old, s);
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
      // A termination signal taken by another thread of the process only
      // marks the session ended: look at the mark now and then.
      struct pollfd p = {wake_.get(), POLLIN, 0};
      const struct timespec recheck = {0, 200 * 1000 * 1000};
      while (fuse_session_exited(se_) == 0) {
        if (::ppoll(&p, 1, &recheck, &waitMask) > 0) break;
      }
    }
    if (onEnd_ != nullptr) onEnd_();
    stop(!started);
    std::vector<std::unique_ptr<Worker>> all;
    {
      std::unique_lock lk(mu_);
      ended_.wait(lk, [&] { return running_ == 0; });
      all = std::move(workers_);
      for (auto& w : finished_) all.push_back(std::move(w));
      finished_.clear();
    }
    for (auto& w : all) w->thread.join();
    (void)::fcntl(dev_, F_SETFL, devFlags_);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return failed_ ? -1 : 0;
  }

 private:
  struct Worker {
    std::thread thread;
    io::Fd wait;  // epoll: the device (exclusive) and wake_
    std::unique_ptr<char[]> buf;
    size_t size = 0;
  };

  bool setUp() {
    wake_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake_) return setUpFailed("eventfd");
    devFlags_ = ::fcntl(dev_, F_GETFL);
    if (devFlags_ < 0 || ::fcntl(dev_, F_SETFL, devFlags_ | O_NONBLOCK) != 0) return setUpFailed("fcntl");
    return true;
  }

  static bool setUpFailed(const char* call) {
    gwLog(3, fmt::format("fuse loop: {}: {}", call, std::strerror(errno)));
    return false;
  }

  // The worker's epoll set. The device's entry is exclusive and goes behind
  // those of the workers made before: a request wakes the oldest waiting
  // worker only.
  io::Fd waitSet() {
    io::Fd ep(::epoll_create1(EPOLL_CLOEXEC));
    if (!ep) return ep;
    struct epoll_event ev = {};
    ev.events = EPOLLIN;
    ev.data.fd = wake_.get();
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake_.get(), &ev) != 0) return io::Fd();
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = dev_;
    if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, dev_, &ev) != 0) return io::Fd();
    return ep;
  }

  // A new worker (under mu_); false when none could be made.
  bool spawn() {
    if (stopping_) return false;
    for (auto& w : finished_) w->thread.join();
    finished_.clear();
    auto w = std::make_unique<Worker>();
    w->wait = waitSet();
    if (!w->wait) {
      gwLog(3, fmt::format("fuse loop: no new worker, epoll: {}", std::strerror(errno)));
      return false;
    }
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

  // Ends the loop: every worker sees it before its next request.
  void stop(bool failed) {
    {
      std::lock_guard lk(mu_);
      if (failed) failed_ = true;
      if (stopping_) return;
      stopping_ = true;
      stopped_.store(true);
    }
    fuse_session_exit(se_);
    const uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  // Waits for a request: 1 with one in fb, 0 when the session has ended, -1
  // when the device failed.
  int receive(Worker& w, struct fuse_buf& fb, struct fuse_chan*& ch) {
    for (;;) {
      if (stopped_.load() || fuse_session_exited(se_) != 0) return 0;
      struct epoll_event ev[2];
      const int n = ::epoll_wait(w.wait.get(), ev, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        gwLog(3, fmt::format("fuse loop: epoll_wait: {}", std::strerror(errno)));
        return -1;
      }
      bool ready = false;
      for (int i = 0; i < n; ++i) ready = ready || ev[i].data.fd == dev_;
      if (!ready) continue;  // the end, seen above
      fb = {};
      fb.mem = w.buf.get();
      fb.size = w.size;
      ch = ch_;
      const int got = fuse_session_receive_buf(se_, &fb, &ch);
      // Taken by another worker first.
      if (got == -EAGAIN || got == -EINTR) continue;
      if (got < 0) return -1;
      return got == 0 ? 0 : 1;
    }
  }

  void work(Worker* w) {
    std::unique_lock lk(mu_);
    while (!stopping_) {
      ++waiting_;
      lk.unlock();
      struct fuse_buf fb = {};
      struct fuse_chan* ch = nullptr;
      const int got = receive(*w, fb, ch);
      lk.lock();
      --waiting_;
      if (got <= 0) {
        lk.unlock();
        stop(got < 0);
        lk.lock();
        break;
      }
      // Someone must wait for the next request while this one is served;
      // if none can be made, this worker waits again once it has answered.
      if (waiting_ == 0) (void)spawn();
      lk.unlock();
      fuse_session_process_buf(se_, &fb, ch);
      lk.lock();
      if (waiting_ >= kMaxIdle) {
        // Not needed now: leave, to be joined by the next spawn or the end.
        w->wait.reset();
        for (auto it = workers_.begin(); it != workers_.end(); ++it) {
          if (it->get() == w) {
            finished_.push_back(std::move(*it));
            workers_.erase(it);
            break;
          }
        }
        break;
      }
    }
    --running_;
    ended_.notify_all();
  }

  struct fuse_session* se_;
  struct fuse_chan* ch_;
  int dev_;
  int devFlags_ = 0;  // the device's file status flags before the loop
  void (*onEnd_)();   // called once the wait for the end is over
  io::Fd wake_;       // readable once the loop ends

  // A leaf: released while a request is served, so no gateway lock is ever
  // taken under it, nor it under one.
  std::mutex mu_;
  int waiting_ = 0;                   // workers waiting for a request
  int running_ = 0;                   // workers not yet out of work()
  std::atomic<bool> stopped_{false};  // stopping_, read without mu_
  std::condition_variable ended_;     // running_ went down
  bool stopping_ = false;
  bool failed_ = false;
  std::vector<std::unique_ptr<Worker>> workers_;
  std::vector<std::unique_ptr<Worker>> finished_;  // left while idle, to join
};

}  // namespace

int Serve(int argc, char** argv, const struct fuse_operations& op, void (*ended)()) {
  char* mountPoint = nullptr;
  int multithreaded = 0;
  struct fuse* f = fuse_setup(argc, argv, &op, sizeof op, &mountPoint, &multithreaded, nullptr);
  if (f == nullptr) return 1;
  int res = -1;
  if (fuse_start_cleanup_thread(f) == 0) {
    struct fuse_session* se = fuse_get_session(f);
    res = Loop(se, fuse_session_next_chan(se, nullptr), ended).run();
    fuse_stop_cleanup_thread(f);
  }
  fuse_teardown(f, mountPoint);
  return res == -1 ? 1 : 0;
}

}  // namespace nuvaro::fuse
