/*
 * Drives the two TLS buffers from both ends: network bytes enter a readBio through ReadFromOnce
 * and leave through bio_read_cb, while bytes for the network enter a writeBio through bio_write_cb
 * and leave through WriteTo. A scripted connection stands in for the socket, so a test decides how
 * much a call moves, when it returns and how it fails. Buffer and BIO are separate objects, so a
 * test detaches a BIO made by MakeCBIO with Disconnect before both go. Two tests hold a network
 * read open on another thread and order the steps with promises.
 */
#include "openssl/membio.h"

#include <openssl/bio.h>

#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace nuvaro::openssl {

// Reaches the private fields as a friend of readBio. Set takes no lock, so it must run before
// another thread can see the buffer, and cap must be at least data.size().
struct BioTestAccess {
  // Puts data at the front of storage of exactly cap bytes.
  static void Set(readBio& rb, size_t cap, const std::string& data) {
    rb.buf_ = std::make_unique<uint8_t[]>(cap);
    std::memcpy(rb.buf_.get(), data.data(), data.size());
    rb.cap_ = cap;
    rb.start_ = 0;
    rb.len_ = data.size();
  }
  // Takes data_mtx_ because start_, len_ and the storage must be read as one consistent state.
  static std::string Contents(readBio& rb) {
    std::lock_guard lk(rb.data_mtx_);
    return std::string(reinterpret_cast<char*>(rb.buf_.get()) + rb.start_, rb.len_);
  }
};

namespace {

// A connection whose Read and Write are scripted by the test.
class ScriptConn final : public net::Conn {
 public:
  // A script must be set before its call is reached: calling an empty std::function throws
  // std::bad_function_call.
  std::function<Result<size_t>(void*, size_t)> on_read;
  std::function<Result<size_t>(const void*, size_t, size_t*)> on_write;
  int writes = 0;
  Result<size_t> Read(void* p, size_t n) override { return on_read(p, n); }
  Result<size_t> Write(const void* p, size_t n, size_t* done = nullptr) override {
    // Counted before the script runs, so a failing write counts too.
    ++writes;
    return on_write(p, n, done);
  }
  Result<void> Close() override { return {}; }
  std::string LocalAddr() const override { return ""; }
  std::string RemoteAddr() const override { return ""; }
  Result<void> SetDeadline(net::Time) override { return {}; }
  Result<void> SetReadDeadline(net::Time) override { return {}; }
  Result<void> SetWriteDeadline(net::Time) override { return {}; }
};

// Feeds bytes into a read buffer through ReadFromOnce.
void Feed(readBio& rb, const std::string& data) {
  ScriptConn c;
  // Delivers data in a single read, so it must fit the room offered, which is at least kReadChunk
  // (16384) bytes.
  c.on_read = [&](void* p, size_t n) -> Result<size_t> {
    EXPECT_GE(n, data.size());
    std::memcpy(p, data.data(), data.size());
    return data.size();
  };
  ASSERT_TRUE(rb.ReadFromOnce(c));
}

// Frees the BIO and not the buffer behind it. The tests declare the BioPtr after its buffer, so
// the BIO is destroyed first.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

TEST(MethodTables, NamesAndKinds) {
  readBio rb;
  writeBio wb;
  BioPtr r(rb.MakeCBIO()), w(wb.MakeCBIO());
  ASSERT_TRUE(r && w);
  EXPECT_STREQ(BIO_method_name(r.get()), "Conn Read BIO");
  EXPECT_STREQ(BIO_method_name(w.get()), "Conn Write BIO");
  EXPECT_EQ(BIO_method_type(r.get()), 1024);
  EXPECT_EQ(BIO_method_type(w.get()), 1024);
  EXPECT_EQ(BIO_get_init(r.get()), 1);
  // The mask ~0 selects every flag bit, so a new BIO must not carry a leftover retry flag.
  EXPECT_EQ(BIO_test_flags(r.get(), ~0), 0);
  // Each table has only its own direction.
  EXPECT_LE(BIO_write(r.get(), "x", 1), 0);
  char b;
  EXPECT_LE(BIO_read(w.get(), &b, 1), 0);
  // puts appends the text without its terminator.
  EXPECT_EQ(BIO_puts(w.get(), "abc"), 3);
  EXPECT_EQ(wb.Len(), 3u);
  rb.Disconnect(r.get());
  wb.Disconnect(w.get());
}

TEST(ReadCallback, RetryThenEndOfStream) {
  readBio rb;
  BioPtr b(rb.MakeCBIO());
  char buf[16];
  // An empty buffer before MarkEOF answers -1 with the retry flags set, which tells OpenSSL to
  // come back later instead of failing the connection.
  EXPECT_EQ(bio_read_cb(b.get(), buf, sizeof buf), -1);
  EXPECT_TRUE(BIO_should_retry(b.get()));
  EXPECT_TRUE(BIO_should_read(b.get()));
  rb.MarkEOF();
  EXPECT_EQ(bio_read_cb(b.get(), buf, sizeof buf), 0);
  // The low four bits are OpenSSL's retry flags. They must be cleared from the earlier attempt, or
  // the 0 would look like another retry instead of the end.
  EXPECT_EQ(BIO_test_flags(b.get(), 0x0F), 0);
  rb.Disconnect(b.get());
}

TEST(ReadCallback, TakesFromTheFrontInOrder) {
  readBio rb;
  BioPtr b(rb.MakeCBIO());
  Feed(rb, "0123456789AB");
  EXPECT_EQ(bio_read_cb(b.get(), nullptr, 0), 12);  // size query takes nothing
  char buf[16];
  EXPECT_EQ(bio_read_cb(b.get(), buf, 0), 12);
  ASSERT_EQ(bio_read_cb(b.get(), buf, 5), 5);
  EXPECT_EQ(std::string(buf, 5), "01234");
  // 12 - 5 leaves 7 bytes, so asking for 16 gives a short count and not a retry.
  ASSERT_EQ(bio_read_cb(b.get(), buf, 16), 7);
  EXPECT_EQ(std::string(buf, 7), "56789AB");
  EXPECT_EQ(bio_read_cb(b.get(), buf, -1), -1);
  rb.Disconnect(b.get());
}

TEST(Callbacks, AfterDisconnectFindNothing) {
  readBio rb;
  writeBio wb;
  BioPtr r(rb.MakeCBIO()), w(wb.MakeCBIO());
  // Both buffers hold bytes before they are detached, so the -1 and 0 results below come from the
  // missing link and not from empty buffers.
  Feed(rb, "data");
  ASSERT_EQ(bio_write_cb(w.get(), "data", 4), 4);
  rb.Disconnect(r.get());
  wb.Disconnect(w.get());
  char buf[8];
  EXPECT_EQ(bio_read_cb(r.get(), buf, 8), -1);
  EXPECT_EQ(bio_write_cb(w.get(), "x", 1), -1);
  EXPECT_EQ(bio_read_ctrl_cb(r.get(), BIO_CTRL_PENDING, 0, nullptr), 0);
  EXPECT_EQ(bio_write_ctrl_cb(w.get(), BIO_CTRL_WPENDING, 0, nullptr), 0);
  // Disconnecting a BIO of another buffer leaves it alone.
  readBio other;
  BioPtr r2(other.MakeCBIO());
  rb.Disconnect(r2.get());
  EXPECT_EQ(loadReadPtr(r2.get()), &other);
  other.Disconnect(r2.get());
}

TEST(WriteCallback, RefusesBadArguments) {
  writeBio wb;
  BioPtr w(wb.MakeCBIO());
  EXPECT_EQ(bio_write_cb(w.get(), "abc", -1), -1);
  EXPECT_EQ(bio_write_cb(w.get(), nullptr, 3), -1);
  EXPECT_EQ(wb.Len(), 0u);
  EXPECT_EQ(bio_write_cb(w.get(), "abc", 3), 3);
  EXPECT_EQ(wb.Len(), 3u);
  wb.Disconnect(w.get());
}

TEST(ControlCallbacks, Table) {
  readBio rb;
  writeBio wb;
  BioPtr r(rb.MakeCBIO()), w(wb.MakeCBIO());
  Feed(rb, "1234567");
  bio_write_cb(w.get(), "abc", 3);
  struct Case {
    int cmd;
    // 7 is the length of "1234567" and 3 that of "abc". A side answers 0 to the other side's
    // pending query, while both answer 1 to flush and dup.
    long read_want, write_want;
  } cases[] = {
      {BIO_CTRL_PENDING, 7, 0},  {BIO_CTRL_FLUSH, 1, 1}, {BIO_CTRL_DUP, 1, 1},
      {BIO_CTRL_WPENDING, 0, 3}, {BIO_CTRL_RESET, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    EXPECT_EQ(bio_read_ctrl_cb(r.get(), c.cmd, 0, nullptr), c.read_want);
    EXPECT_EQ(bio_write_ctrl_cb(w.get(), c.cmd, 0, nullptr), c.write_want);
  }
  rb.Disconnect(r.get());
  wb.Disconnect(w.get());
}

TEST(ReadFromOnce, OffersRoomForAFullRecord) {
  // With 10 bytes held, a capacity of 16000 leaves 15990 free, less than 16384, so storage becomes
  // 10 + 16384 = 16394. A capacity of 40000 leaves 39990 free, and all of it is offered.
  struct Case {
    size_t cap;
    size_t want_cap;
    size_t want_offer;
  } cases[] = {
      {16000, 16394, 16384},  // too little room: grows to exactly one record more
      {40000, 40000, 39990},  // enough room: storage kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cap);
    readBio rb;
    BioTestAccess::Set(rb, c.cap, "0123456789");
    size_t offered = 0;
    ScriptConn conn;
    conn.on_read = [&](void* p, size_t n) -> Result<size_t> {
      offered = n;
      std::memcpy(p, "xyz", 3);
      return size_t{3};
    };
    auto r = rb.ReadFromOnce(conn);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 3u);
    EXPECT_EQ(offered, c.want_offer);
    EXPECT_EQ(rb.Cap(), c.want_cap);
    // The old bytes must survive the growth, with the new ones directly behind them.
    EXPECT_EQ(BioTestAccess::Contents(rb), "0123456789xyz");
  }
}

// The tail address is handed to the network read before the take. Taking 4 of 10 bytes moves the
// start to 4 and the length to 6, so the tail stays at 10 and the 20 new bytes still follow on: 26
// in all.
TEST(ReadFromOnce, BytesTakenDuringTheReadKeepOrder) {
  readBio rb;
  BioPtr b(rb.MakeCBIO());
  Feed(rb, "0123456789");
  std::promise<void> in_read, taken;
  ScriptConn conn;
  conn.on_read = [&](void* p, size_t) -> Result<size_t> {
    in_read.set_value();
    taken.get_future().wait();
    std::memcpy(p, "abcdefghijklmnopqrst", 20);
    return size_t{20};
  };
  auto reading = std::async(std::launch::async, [&] { return rb.ReadFromOnce(conn); });
  // From here the network read is known to be blocked inside the script. The take below has to
  // finish in that state, so a data lock held across the read would hang the test.
  in_read.get_future().wait();
  char buf[4];
  ASSERT_EQ(bio_read_cb(b.get(), buf, 4), 4);
  taken.set_value();
  ASSERT_TRUE(reading.get());
  EXPECT_EQ(BioTestAccess::Contents(rb), "456789abcdefghijklmnopqrst");
  rb.Disconnect(b.get());
}

TEST(ReadFromOnce, DrainedDuringTheReadThenRefilled) {
  // OpenSSL empties the buffer while the network read waits; the storage
  // must stay where the read writes, even with buffers released when empty.
  readBio rb;
  rb.SetReleaseBuffers(true);
  BioPtr b(rb.MakeCBIO());
  Feed(rb, "01234");
  std::promise<void> in_read, drained;
  ScriptConn conn;
  conn.on_read = [&](void* p, size_t n) -> Result<size_t> {
    in_read.set_value();
    drained.get_future().wait();
    // Fills the whole offer, so a write that lands outside the current storage or at a wrong
    // offset shows in the contents check.
    std::memset(p, 'z', n);
    return n;
  };
  auto reading = std::async(std::launch::async, [&] { return rb.ReadFromOnce(conn); });
  in_read.get_future().wait();
  char buf[8];
  // This empties the buffer, which would normally release the storage; the pending read must hold
  // that back.
  ASSERT_EQ(bio_read_cb(b.get(), buf, 8), 5);
  drained.set_value();
  auto r = reading.get();
  ASSERT_TRUE(r);
  // The five old bytes are gone, so the length must equal the new read exactly.
  EXPECT_EQ(rb.Len(), *r);
  EXPECT_EQ(BioTestAccess::Contents(rb), std::string(*r, 'z'));
  // Emptied again, the storage goes back.
  std::vector<char> all(*r);
  ASSERT_EQ(bio_read_cb(b.get(), all.data(), static_cast<int>(all.size())), static_cast<int>(*r));
  EXPECT_EQ(rb.Cap(), 0u);
  rb.Disconnect(b.get());
}

TEST(ReadFromOnce, ReaderErrorsComeBackUnchanged) {
  readBio rb;
  ScriptConn conn;
  // Kind and text are both compared below, so wrapping the error or adding a prefix would fail the
  // test.
  conn.on_read = [](void*, size_t) -> Result<size_t> { return Err(ErrKind::Timeout, "read tcp a->b: i/o timeout"); };
  auto r = rb.ReadFromOnce(conn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::Timeout);
  EXPECT_EQ(r.error().msg, "read tcp a->b: i/o timeout");
  EXPECT_EQ(rb.Len(), 0u);
}

TEST(WriteTo, NothingBufferedTouchesNothing) {
  writeBio wb;
  // on_write stays unset, so a write attempt would throw as well as raise the counter.
  ScriptConn conn;
  auto r = wb.WriteTo(conn);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(conn.writes, 0);
}

TEST(WriteTo, PartialWriteKeepsTheRestInFront) {
  writeBio wb;
  BioPtr w(wb.MakeCBIO());
  std::string first(300, '\0');
  // The values run from 0 to 255 and start over, so the data contains zero bytes and resuming at
  // an offset other than 100 gives a visible mismatch.
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i);
  ASSERT_EQ(bio_write_cb(w.get(), first.data(), 300), 300);
  std::string sent;
  ScriptConn conn;
  conn.on_write = [&](const void* p, size_t n, size_t* done) -> Result<size_t> {
    EXPECT_EQ(n, 300u);
    sent.append(static_cast<const char*>(p), 100);
    // OpenSSL appends more while the network write runs.
    EXPECT_EQ(bio_write_cb(w.get(), "tail", 4), 4);
    // Reports progress next to the error: without the count, WriteTo could not tell which 100
    // bytes to drop.
    if (done) *done = 100;
    return Err(ErrKind::Timeout, "write tcp a->b: i/o timeout");
  };
  size_t done = 0;
  auto r = wb.WriteTo(conn, &done);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::Timeout);
  EXPECT_EQ(done, 100u);
  EXPECT_EQ(sent, first.substr(0, 100));

  // The next flush sends the 200 left, then what came meanwhile.
  std::string rest;
  conn.on_write = [&](const void* p, size_t n, size_t* d) -> Result<size_t> {
    // Appends across calls, so the check holds whether the leftover and the tail go out in one
    // write or two.
    rest.append(static_cast<const char*>(p), n);
    if (d) *d = n;
    return n;
  };
  auto r2 = wb.WriteTo(conn);
  ASSERT_TRUE(r2);
  // 300 - 100 unsent bytes plus the 4 of "tail".
  EXPECT_EQ(*r2, 204u);
  EXPECT_EQ(rest, first.substr(100) + "tail");
  EXPECT_EQ(wb.Len(), 0u);
  wb.Disconnect(w.get());
}

TEST(AnyBio, EmptyReadAndWrite) {
  BioPtr mem(BIO_new(BIO_s_mem()));
  anyBio ab(mem.get());
  char buf[8];
  // An empty memory BIO made this way answers -1 with a retry flag by default; anyBio has to turn
  // that into EndOfStream.
  auto r = ab.Read(buf, sizeof buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrKind::EndOfStream);
  auto w = ab.Write("", 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(*w, 0u);
  ASSERT_TRUE(ab.Write("hello", 5));
  EXPECT_EQ(ab.ReadAll(), "hello");
}

}  // namespace
}  // namespace nuvaro::openssl
