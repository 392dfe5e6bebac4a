/*
 * Tests the streaming writer and reader on real files. The writer's output is compared with
 * EncryptFile and with the openssl program over several sizes and ways of cutting the content; the
 * reader's ranges are compared with the plain bytes, also after a change made in place through
 * CryptoFile. Stream builds the containers that the reader tests open. The tests need the openssl
 * program on the PATH and the device /dev/full.
 */
#include "openssl/crypto/stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "openssl/crypto/aes/aes.h"
#include "openssl/crypto/crypto_file.h"
#include "openssl/crypto/file_fixture.h"

namespace nuvaro::crypto {
namespace {

namespace fs = std::filesystem;

const std::string kKey = "stream key";

// The standard fixes the sequence mt19937 gives for a seed, so the same call yields the same bytes
// on each run and a failure can be repeated.
Bytes Pattern(size_t n, uint32_t seed) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

std::unique_ptr<aes::AES128> Cipher() {
  auto a = std::make_unique<aes::AES128>();
  EXPECT_TRUE(a->Init(Bytes(kKey.begin(), kKey.end()), std::nullopt));
  return a;
}

// The openssl program takes the raw AES key in hex, so the ten bytes of kKey first go through
// normalizeKeySize. The comparison holds only while Init derives the same key from them.
std::string KeyHex() {
  std::string hex;
  for (uint8_t b : aes::normalizeKeySize(Bytes(kKey.begin(), kKey.end()))) hex += fmt::format("{:02x}", b);
  return hex;
}

class StreamTest : public cryptotest::FileTest {
 protected:
  // Streams `plain` into a new file in pieces of the sizes `piece` gives.
  template <class Piece>
  void Stream(const std::string& path, const Bytes& plain, Piece piece) {
    // O_EXCL turns a leftover file into a failure, so a caller that reuses a name removes the file
    // first.
    const int fd = Open(path, O_RDWR | O_CREAT | O_EXCL);
    auto w = ContainerWriter::Start(fd, Cipher());
    ASSERT_TRUE(w) << w.error().msg;
    for (size_t at = 0; at < plain.size();) {
      // A piece may ask for more than is left, but it must be at least 1, or the loop would never
      // advance.
      const size_t n = std::min(piece(), plain.size() - at);
      auto r = w->Write(ByteView(plain.data() + at, n));
      ASSERT_TRUE(r) << r.error().msg;
      at += n;
      // Size counts bytes as they are taken, including those still waiting for their block to fill
      // up.
      ASSERT_EQ(w->Size(), static_cast<int64_t>(at));
    }
    auto r = w->Finish();
    ASSERT_TRUE(r) << r.error().msg;
  }
};

// The streamed container equals EncryptFile's byte for byte, and its body is
// what the openssl program makes of the content, however the content is cut
// into pieces on the way.
TEST_F(StreamTest, WriterMatchesEncryptFileAndOpenssl) {
  const size_t kMiB5 = (size_t{1} << 20) + 5;
  // The sizes lie around the edges of a block and of 4 KiB. The largest exceeds the writer's 1 MiB
  // staging buffer by 5 bytes, so a flush happens during Write and not only in Finish.
  for (size_t n : {size_t{0}, size_t{1}, size_t{15}, size_t{16}, size_t{17}, size_t{4095}, size_t{4097}, kMiB5}) {
    const Bytes plain = Pattern(n, static_cast<uint32_t>(n) + 7);
    const std::string src = Path("src"), want = Path("want"), ref = Path("ref");
    Put(src, plain);
    fs::remove(want);
    CryptoFile cf(Cipher(), NewCryptoFileHeader());
    ASSERT_TRUE(cf.EncryptFile(src, want));
    const Bytes expected = Get(want);
    ASSERT_EQ(
        std::system(fmt::format("openssl enc -aes-128-ecb -K {} -nosalt -in {} -out {}", KeyHex(), src, ref).c_str()),
        0);
    const Bytes oracle = Get(ref);

    std::mt19937 rng(static_cast<uint32_t>(n));
    struct Feed {
      const char* name;
      std::function<size_t()> piece;
    };
    // The first feed asks for n + 1 bytes, which Stream cuts to n, so all content comes in one
    // call. The odd pieces run from 1 to 70001 bytes and exercise the carry between calls.
    const std::vector<Feed> feeds = {
        {"whole", [&] { return n + 1; }},
        {"bytes", [] { return size_t{1}; }},
        {"odd pieces", [&] { return size_t{1} + rng() % 70001; }},
        {"blocks", [] { return size_t{16}; }},
    };
    for (const Feed& f : feeds) {
      // Only the largest size is skipped here; it would take over a million calls of one byte.
      if (std::string_view(f.name) == "bytes" && n > 5000) continue;
      SCOPED_TRACE(fmt::format("size {} fed {}", n, f.name));
      const std::string got = Path("got");
      fs::remove(got);
      Stream(got, plain, f.piece);
      const Bytes file = Get(got);
      EXPECT_EQ(file, expected);
      ASSERT_GE(file.size(), 32u);
      // For empty content the program still writes a block of padding, while the container is the
      // header alone, so the bodies differ by design.
      if (n > 0) {
        EXPECT_EQ(Bytes(file.begin() + 32, file.end()), oracle);
      }
    }
  }
}

TEST_F(StreamTest, WriterRefusals) {
  // A file with content is no place for a new container.
  Put(Path("full"), Bytes{1, 2, 3});
  auto w = ContainerWriter::Start(Open(Path("full"), O_RDWR), Cipher());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().msg, "not empty file");
  EXPECT_EQ(Get(Path("full")), (Bytes{1, 2, 3}));

  // Nothing is taken after Finish.
  auto ok = ContainerWriter::Start(Open(Path("one"), O_RDWR | O_CREAT), Cipher());
  ASSERT_TRUE(ok);
  ASSERT_TRUE(ok->Write(Bytes{1}));
  ASSERT_TRUE(ok->Finish());
  EXPECT_TRUE(ok->Write(Bytes{2}).error().Is(ErrKind::Closed));
  EXPECT_TRUE(ok->Finish().error().Is(ErrKind::Closed));

  // A device that takes no byte: the failure names the write.
  auto full = ContainerWriter::Start(Open("/dev/full", O_WRONLY), Cipher());
  // The device reports size 0, so it passes the check for an empty file and fails only when the
  // header is written.
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().msg, "fail to write header signature, write: no space left on device");
}

// Every range answers the plain bytes, from containers made whole and from
// one the gateway's random writes left without valid padding.
TEST_F(StreamTest, ReaderRanges) {
  const size_t kMiB5 = (size_t{1} << 20) + 5;
  for (size_t n : {size_t{0}, size_t{1}, size_t{16}, size_t{17}, size_t{4097}, kMiB5}) {
    const Bytes plain = Pattern(n, static_cast<uint32_t>(n) + 3);
    const std::string c = Path(fmt::format("c{}", n));
    Stream(c, plain, [] { return size_t{65536}; });
    auto r = ContainerReader::Open(Open(c, O_RDONLY), Cipher());
    ASSERT_TRUE(r) << r.error().msg;
    ASSERT_EQ(r->Size(), static_cast<int64_t>(n));

    const int64_t N = static_cast<int64_t>(n);
    struct Range {
      int64_t off, len;
    };
    const std::vector<Range> ranges = {
        {0, N},     {0, 1},     {N - 1, 1}, {N - 1, 100}, {N, 10},        {N + 5, 10},  {15, 2},      {16, 16},
        {17, 4000}, {1, N - 2}, {N / 2, N}, {4095, 3},    {65535, 70000}, {N - 16, 16}, {N - 17, 17},
    };
    for (const Range& rg : ranges) {
      // All sizes share one list, so small ones make some ranges negative: N - 17 is -1 for N =
      // 16.
      if (rg.off < 0 || rg.len < 0) continue;
      SCOPED_TRACE(fmt::format("size {} range {}+{}", n, rg.off, rg.len));
      Bytes buf(static_cast<size_t>(rg.len));
      auto got = r->ReadAt(rg.off, buf);
      ASSERT_TRUE(got) << got.error().msg;
      // For N = 17, the range 15+2 gives 2, 16+100 gives 1, and 22+10 clamps -5 to 0.
      const int64_t want = std::clamp<int64_t>(N - rg.off, 0, rg.len);
      ASSERT_EQ(static_cast<int64_t>(*got), want);
      if (want > 0) {
        EXPECT_TRUE(std::equal(buf.begin(), buf.begin() + want, plain.begin() + rg.off));
      }
    }
  }

  // A last block written inside the content (no valid padding) still reads.
  const std::string g = Path("gateway");
  Bytes plain = Pattern(20, 9);
  Stream(g, plain, [] { return size_t{20}; });
  {
    CryptoFile cf(Cipher(), NewCryptoFileHeader());
    const int fd = Open(g, O_RDWR);
    ASSERT_TRUE(cf.Encrypted(fd));
    // Offset 16 starts the second block, which holds the last four of the 20 bytes. The reader
    // must then go by the header's size, not by padding.
    ASSERT_TRUE(cf.Write(fd, 16, Bytes{0xAA, 0xBB}));
    plain[16] = 0xAA;
    plain[17] = 0xBB;
  }
  auto r = ContainerReader::Open(Open(g, O_RDONLY), Cipher());
  ASSERT_TRUE(r);
  Bytes all(20);
  ASSERT_EQ(r->ReadAt(0, all).value_or(0), 20u);
  EXPECT_EQ(all, plain);
}

TEST_F(StreamTest, ReaderRefusals) {
  // A plain file, also one shorter than a header.
  for (const Bytes& content : {Bytes{}, Bytes(31, 'x'), Pattern(100, 1)}) {
    // The contents are an empty file, one a byte short of a header, and one long enough but
    // without the signature.
    Put(Path("plain"), content);
    auto r = ContainerReader::Open(Open(Path("plain"), O_RDONLY), Cipher());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrKind::Invalid));
    EXPECT_EQ(r.error().msg, "not ecrypted file");
  }

  // A container cut short of its size answers an error, never fewer bytes
  // than it promised.
  const Bytes plain = Pattern(5000, 2);
  Stream(Path("cut"), plain, [] { return size_t{5000}; });
  // Keeps the header, 100 whole blocks and 7 bytes of the next, so 1600 plain bytes stay readable
  // while the header still says 5000.
  fs::resize_file(Path("cut"), 32 + 16 * 100 + 7);
  auto r = ContainerReader::Open(Open(Path("cut"), O_RDONLY), Cipher());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size(), 5000);
  Bytes buf(5000);
  auto head = r->ReadAt(0, std::span(buf.data(), 1600));
  ASSERT_TRUE(head);
  EXPECT_EQ(*head, 1600u);
  // The first 1600 bytes are read before the data runs out, hence the offset in the message.
  auto whole = r->ReadAt(0, buf);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().msg, "fail to read encrypted file, it ends before its size, offset=1600 size=5000");
  EXPECT_FALSE(r->ReadAt(-1, buf));
}

}  // namespace
}  // namespace nuvaro::crypto
