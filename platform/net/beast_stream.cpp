/*
 * Carries Beast's reads and writes to a Conn and turns its errors into Boost error codes. On
 * failure the code goes to Beast and the full Error is kept in last_. Success leaves last_ alone,
 * so it has meaning only after a failed call.
 */
#include "platform/net/beast_stream.h"

namespace nuvaro::net {

namespace {

class NetCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "nuvaro.net"; }
  std::string message(int) const override { return "network error"; }
};

}  // namespace

const boost::system::error_category& net_category() {
  static const NetCategory cat;
  return cat;
}

boost::system::error_code ToErrorCode(const Error& e) {
  switch (e.kind) {
    case ErrKind::EndOfStream:
      return boost::asio::error::eof;
    case ErrKind::Timeout:
      return boost::asio::error::timed_out;
    case ErrKind::Closed:
      return boost::asio::error::connection_aborted;
    default:
      break;
  }
  if (e.sys != 0) return {e.sys, boost::system::system_category()};
  // The value must be nonzero, because an error_code of 0 tests as success.
  return {1, net_category()};
}

size_t BeastStream::readInto(void* p, size_t n, boost::system::error_code& ec) {
  auto r = conn_.Read(p, n);
  if (!r) {
    ec = ToErrorCode(r.error());
    last_ = std::move(r.error());
    return 0;
  }
  ec = {};
  return *r;
}

size_t BeastStream::writeOut(const void* p, size_t n, boost::system::error_code& ec) {
  size_t done = 0;
  auto r = conn_.Write(p, n, &done);
  if (!r) {
    ec = ToErrorCode(r.error());
    last_ = std::move(r.error());
    // Bytes sent before the failure still count.
    return done;
  }
  ec = {};
  return *r;
}

}  // namespace nuvaro::net
