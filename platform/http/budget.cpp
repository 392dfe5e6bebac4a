#include "platform/http/budget.h"

namespace nuvaro::http::detail {

namespace {

using Duration = Budget::Duration;

Duration orHead(std::chrono::milliseconds d, std::chrono::milliseconds head) { return d.count() > 0 ? d : head; }

}  // namespace

Budget::Budget(const ServerOptions& opt, net::Time connected)
    : head_timeout_(opt.ReadHeaderTimeout),
      idle_timeout_(orHead(opt.IdleTimeout, opt.ReadHeaderTimeout)),
      write_timeout_(orHead(opt.WriteTimeout, opt.ReadHeaderTimeout)),
      min_body_rate_(opt.MinBodyRate),
      min_write_rate_(opt.MinWriteRate),
      header_bytes_(opt.MaxHeaderBytes),
      head_(head_timeout_.count() > 0 ? connected + head_timeout_ : net::NoDeadline) {}

Duration Budget::earned(uint64_t bytes, uint64_t rate) {
  // A year is beyond any cap, and keeps the sums below from overflowing.
  constexpr Duration kFar = std::chrono::hours(24 * 365);
  if (rate == 0) return kFar;
  using secs = std::chrono::duration<double>;
  auto e = secs(static_cast<double>(bytes) / static_cast<double>(rate));
  return e > secs(kFar) ? kFar : std::chrono::duration_cast<Duration>(e);
}

net::Time Budget::within(net::Time now, Duration cap, Duration allowance, Duration used) {
  if (cap.count() <= 0) return net::NoDeadline;
  Duration left = allowance - used;
  if (left < Duration::zero()) left = Duration::zero();
  return now + std::min(cap, left);
}

void Budget::HeadDone(net::Time now) {
  body_start_ = head_ == net::NoDeadline ? Duration::zero() : std::max(head_ - now, Duration::zero());
  body_waited_ = {};
  body_got_ = 0;
}

net::Time Budget::BodyWait(net::Time now) const {
  // A body may be slow, but it must keep coming: each wait is bounded by
  // the head's time, so a body announced and never sent cannot hold the
  // connection; nor can one trickled a byte at a time, as all the waits
  // together get only what the head left plus what the bytes earn.
  return within(now, head_timeout_, body_start_ + earned(body_got_, min_body_rate_), body_waited_);
}

void Budget::BodyWaited(Duration d, uint64_t bytes) {
  body_waited_ += d;
  body_got_ += bytes;
}

net::Time Budget::WriteWait(net::Time now) const {
  return within(now, write_timeout_, write_timeout_ + earned(written_, min_write_rate_), write_waited_);
}

void Budget::WriteWaited(Duration d, uint64_t bytes) {
  write_waited_ += d;
  written_ += bytes;
}

void Budget::Answered(net::Time now) {
  head_ = idle_timeout_.count() > 0 ? now + idle_timeout_ : net::NoDeadline;
  write_waited_ = {};
  written_ = 0;
}

}  // namespace nuvaro::http::detail
