#pragma once
// What one served connection may take from the server, in time and in
// memory (internal). Every wait of a connection asks its Budget for the
// deadline, and every buffer for its bound, so all the limits read as one
// table; a new limit is one more row here.
//
//   wait or buffer          bound (T: ReadHeaderTimeout)
//   ----------------------  --------------------------------------------------
//   first head              complete within T of connect (TLS handshake included)
//   next request and head   complete within IdleTimeout (default T) of the
//                           previous answer; idle until its first byte, and
//                           then reclaimable when the listener is full
//   body, one wait          at most T
//   body, all waits         what the head left of its time + bytes / MinBodyRate
//   write, one wait         at most WriteTimeout (default T), one piece at a time
//   write, all waits        WriteTimeout + bytes / MinWriteRate, per answer
//   error answer            5 s
//   linger before close     500 ms, at most 1 MiB read and dropped
//   head                    MaxHeaderBytes, 100 fields (431)
//   chunk line              4 KiB with its extensions (400)
//   trailer section         MaxHeaderBytes, so each of its lines too, and
//                           100 fields (431)
//   read buffer             MaxHeaderBytes + one read of 64 KiB
//   write piece             64 KiB (also what TLS holds in records at once)
//
// A wait counts from the moment the connection asks for it, so a handler
// that takes its time between reads or writes never uses up the client's.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "platform/http/server.h"
#include "platform/net/net.h"

namespace nuvaro::http::detail {

class Budget {
 public:
  using Duration = net::Clock::duration;

  static constexpr size_t kChunkLineBytes = 4 * 1024;
  // The parser keeps each field in a node of its own, about 80 bytes for
  // the shortest: a count keeps that near the bytes themselves.
  static constexpr size_t kMaxFields = 100;
  static constexpr size_t kReadBytes = 64 * 1024;
  static constexpr size_t kWritePiece = 64 * 1024;
  static constexpr size_t kLingerBytes = 1 << 20;
  static constexpr auto kErrorAnswer = std::chrono::seconds(5);
  static constexpr auto kLinger = std::chrono::milliseconds(500);

  Budget(const ServerOptions& opt, net::Time connected);

  // The wait for a request and its head: until the head is complete.
  net::Time Head() const { return head_; }
  // The head is complete: the body starts with what is left of its time.
  void HeadDone(net::Time now);
  // The next wait for body bytes.
  net::Time BodyWait(net::Time now) const;
  void BodyWaited(Duration d, uint64_t bytes);
  // The next wait for the peer to take a piece of the answer.
  net::Time WriteWait(net::Time now) const;
  void WriteWaited(Duration d, uint64_t bytes);
  // The answer went out (and what was left of its body was dropped): the
  // next request's time starts, and its answer's.
  void Answered(net::Time now);
  // A bare error answer, and the reading after it before the close.
  static net::Time ErrorAnswer(net::Time now) { return now + kErrorAnswer; }
  static net::Time Linger(net::Time now) { return now + kLinger; }

  size_t HeaderBytes() const { return header_bytes_; }
  size_t TrailerBytes() const { return header_bytes_; }
  size_t BufferBytes() const { return header_bytes_ + kReadBytes; }

 private:
  // At most cap, and no more than allowance - used (never below zero);
  // NoDeadline without a cap.
  static net::Time within(net::Time now, Duration cap, Duration allowance, Duration used);
  static Duration earned(uint64_t bytes, uint64_t rate);

  Duration head_timeout_, idle_timeout_, write_timeout_;
  uint64_t min_body_rate_, min_write_rate_;
  size_t header_bytes_;

  net::Time head_;           // the head's deadline
  Duration body_start_{};    // what the head left for the body
  Duration body_waited_{};   // waits for body bytes so far
  uint64_t body_got_ = 0;    // body bytes so far
  Duration write_waited_{};  // waits for the peer to take this answer
  uint64_t written_ = 0;     // bytes of this answer taken so far
};

}  // namespace nuvaro::http::detail
