#pragma once
// Lets Boost.Beast's synchronous HTTP code (http::read, http::write) run over
// any net::Conn: the plain TCP port and our TLS connection alike.

#include <cstddef>
#include <optional>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include "platform/net/net.h"

namespace nuvaro::net {

// The Beast error for a connection error: end of stream is asio::error::eof,
// a passed deadline asio::error::timed_out, a closed connection
// asio::error::connection_aborted, a system error its errno, anything else
// net_error() (the text stays in BeastStream::LastError).
boost::system::error_code ToErrorCode(const Error& e);
const boost::system::error_category& net_category();

class BeastStream {
 public:
  // Small buffers of one write are gathered into one write of at most this
  // much, so a TLS connection sends few full records instead of many small ones.
  static constexpr size_t kGatherMax = 64 * 1024;
  // A buffer at least this big goes out by itself, without a copy.
  static constexpr size_t kDirectMin = 16 * 1024;

  explicit BeastStream(Conn& conn) : conn_(conn) {}

  Conn& conn() { return conn_; }
  // The connection error behind the last failed read_some or write_some.
  const std::optional<Error>& LastError() const { return last_; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() != 0) return readInto(b.data(), b.size(), ec);
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers, boost::system::error_code& ec) {
    auto it = boost::asio::buffer_sequence_begin(buffers);
    auto end = boost::asio::buffer_sequence_end(buffers);
    while (it != end && boost::asio::const_buffer(*it).size() == 0) ++it;
    if (it == end) {
      ec = {};
      return 0;
    }
    boost::asio::const_buffer first = *it;
    if (first.size() >= kDirectMin) return writeOut(first.data(), first.size(), ec);
    gather_.clear();
    gather_.reserve(kGatherMax);
    for (; it != end && gather_.size() < kGatherMax; ++it) {
      boost::asio::const_buffer b = *it;
      size_t take = std::min(b.size(), kGatherMax - gather_.size());
      auto* p = static_cast<const char*>(b.data());
      gather_.insert(gather_.end(), p, p + take);
    }
    return writeOut(gather_.data(), gather_.size(), ec);
  }

  template <class ConstBufferSequence>
  size_t write_some(const ConstBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = write_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  size_t readInto(void* p, size_t n, boost::system::error_code& ec);
  size_t writeOut(const void* p, size_t n, boost::system::error_code& ec);

  Conn& conn_;
  std::vector<char> gather_;
  std::optional<Error> last_;
};

}  // namespace nuvaro::net
