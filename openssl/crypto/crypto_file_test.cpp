/*
 * Exercises the encrypted container format from whole-file conversion down to single reads, writes
 * and truncates on an open descriptor. A container is a 32-byte header, a signature followed by
 * the content size as eight big-endian bytes, and then the content in AES-128-ECB with PKCS#7
 * padding. Tests usually build one through the Container helper, open it, call Encrypted so the
 * object learns what the descriptor holds, and only then operate on it. Results are checked
 * against content kept in memory, re-encrypted by an independent path and compared byte for byte,
 * so both the data and the exact file length are pinned. Several tests run twice, with the size
 * read from the header and with it held in a cell that handles can share.
 */
#include "openssl/crypto/crypto_file.h"
#include "openssl/crypto/file_fixture.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "openssl/crypto/aes/aes.h"

namespace nuvaro::crypto {
namespace {

namespace fs = std::filesystem;

// Header length on disk: 24 signature bytes plus 8 size bytes. Content offset p therefore lives in
// the block starting at file position H + p / 16 * 16.
constexpr int64_t H = 32;
const std::string kKey = "test key";  // made "test key00000000" by the cipher

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Discards the success value and keeps the error, so that Read and Write, whose results carry
// different types, fit the same Result<void> table entry as Truncate.
template <class T>
Result<void> Drop(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// The bytes depend only on the seed, since the standard fixes the output of mt19937. A test can
// therefore call this again with the same arguments to get back what it stored instead of keeping
// a copy, and a shorter pattern is a prefix of a longer one with the same seed.
Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  std::mt19937 rng(seed);
  for (auto& c : b) c = static_cast<uint8_t>(rng());
  return b;
}

std::unique_ptr<aes::AES128> Cipher(const std::string& key = kKey) {
  auto a = std::make_unique<aes::AES128>();
  // EXPECT rather than ASSERT, because the gtest ASSERT macros return without a value and cannot
  // be used in a function that returns one.
  EXPECT_TRUE(a->Init(B(key), std::nullopt));
  return a;
}

// Each call builds its own cipher and header, so two objects made here have no size in common
// unless a test gives both the same cell through ShareSize.
CryptoFile MakeCF() { return NewCryptoFile(Cipher(), NewCryptoFileHeader()); }

Bytes NormalizedKey() { return aes::normalizeKeySize(B(kKey)); }

// In-process oracle: the PKCS#7-padded AES-128-ECB encryption of the whole
// content, straight through EVP.
Bytes EcbPadded(const Bytes& plain) {
  const Bytes key = NormalizedKey();
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // Padding adds between 1 and 16 bytes, so 16 spare bytes are enough. Content of 16 bytes grows
  // to 32, because a full last block is followed by a whole block of padding; empty content gives
  // 16.
  Bytes out(plain.size() + 16);
  int n = 0, f = 0;
  EVP_EncryptUpdate(ctx, out.data(), &n, plain.data(), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + n, &f);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(n + f));
  return out;
}

// The size goes out highest byte first: 20 becomes seven zero bytes and 0x14. The cast to unsigned
// lets a negative size be written as its two's complement bytes, which is how the refusal test
// makes a header holding -5.
Bytes HeaderBytes(int64_t size) {
  Bytes h(kSignature.begin(), kSignature.end());
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(static_cast<uint64_t>(size) >> (8 * i)));
  return h;
}

// Adds container building and checking to the file fixture. Helpers that use ASSERT only leave
// themselves on failure, so a caller that must stop has to check for failures on its own.
class ContainerTest : public cryptotest::FileTest {
 protected:
  // A container holding `plain`, made by EncryptFile.
  std::string Container(const std::string& name, const Bytes& plain) {
    // The plain source stays behind as name + ".plain", and the refusal test later uses "c.plain"
    // as its plain file with content. A second call with the same name works too, because
    // EncryptFile replaces a container already at the destination.
    Put(Path(name + ".plain"), plain);
    CryptoFile cf = MakeCF();
    auto r = cf.EncryptFile(Path(name + ".plain"), Path(name));
    EXPECT_TRUE(r) << r.error().msg;
    return Path(name);
  }

  Result<Bytes> ReadAt(CryptoFile& cf, int fd, int64_t off, size_t count) {
    Bytes buf(count);
    auto n = cf.Read(fd, off, buf);
    if (!n) return std::unexpected(n.error());
    // Trims the buffer to the count actually read, so comparing the result with the expected bytes
    // also checks the length of a short read.
    buf.resize(*n);
    return buf;
  }

  // The file is exactly the canonical container of `model`.
  void ExpectCanonical(const std::string& path, const Bytes& model) {
    // Reads the file back through its path and not through the object under test, so a wrong size
    // or block remembered in memory cannot hide a wrong one on disk.
    const Bytes file = Get(path);
    ASSERT_GE(file.size(), static_cast<size_t>(H));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + H), HeaderBytes(static_cast<int64_t>(model.size())));
    const Bytes body(file.begin() + H, file.end());
    // Empty content has two accepted forms: EncryptFile leaves the 32-byte header alone, while
    // truncating a container to 0 leaves the header and one block of padding, 48 bytes.
    if (model.empty() && body.empty()) return;  // the header alone also holds 0 bytes
    EXPECT_EQ(body, EcbPadded(model));
  }
};

TEST(CipherBlock, CoveringBlocks) {
  // start is a file position with the header counted in, length is a whole number of blocks, and
  // inBlock is where the range begins inside the first one. For 90+50 the first block starts at
  // content offset 80, so start is 32 + 80 = 112 and inBlock is 10; 10 + 50 = 60 rounds up to a
  // length of 64. An empty range still covers one block.
  struct Case {
    int64_t off, count, start, length, inBlock;
  } cases[] = {
      {0, 0, 32, 16, 0},     {0, 1, 32, 16, 0},   {0, 16, 32, 16, 0},  {0, 17, 32, 32, 0},
      {15, 1, 32, 16, 15},   {15, 2, 32, 32, 15}, {16, 0, 48, 16, 0},  {17, 3, 48, 16, 1},
      {90, 50, 112, 64, 10}, {31, 1, 48, 16, 15}, {32, 32, 64, 32, 0},
  };
  CryptoFile cf = MakeCF();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.off << "+" << c.count);
    auto s = cf.cipherBlock(c.off, c.count);
    EXPECT_EQ(s.start, c.start);
    EXPECT_EQ(s.length, c.length);
    EXPECT_EQ(s.inBlock, c.inBlock);
  }
}

TEST_F(ContainerTest, HeaderRecognition) {
  // When the content is not a container, size is the plain length of the file. That is why the
  // signature alone expects 24, and why a full header with one signature byte changed expects 32
  // and not the 5 stored in it.
  struct Case {
    const char* what;
    Bytes content;
    bool container;
    int64_t size;
  } cases[] = {
      {"empty", {}, false, 0},
      {"31 bytes", Bytes(31, 'x'), false, 31},
      {"signature but short", Bytes(kSignature.begin(), kSignature.end()), false, 24},
      {"32-byte header", HeaderBytes(20), true, 20},
      {"header and blocks",
       [] {
         Bytes b = HeaderBytes(5);
         b.resize(48, 0);
         return b;
       }(),
       true, 5},
      {"other signature",
       [] {
         Bytes b = HeaderBytes(5);
         b[0] = 'N';
         return b;
       }(),
       false, 32},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Put(Path("h"), c.content);
    int fd = Open(Path("h"), O_RDONLY);
    CryptoFileHeader h = NewCryptoFileHeader();
    // A value none of the cases expects, so a Read that left FileSize untouched would be noticed.
    h.FileSize = -7;
    EXPECT_EQ(h.Read(fd), c.container);
    EXPECT_EQ(h.FileSize, c.size);
  }
  CryptoFileHeader h = NewCryptoFileHeader();
  h.FileSize = 9;
  EXPECT_FALSE(h.Read(-1));  // status unreadable: size kept
  EXPECT_EQ(h.FileSize, 9);
}

TEST_F(ContainerTest, HeaderWrite) {
  Put(Path("empty"), {});
  int fd = Open(Path("empty"));
  CryptoFileHeader h = NewCryptoFileHeader();
  ASSERT_TRUE(h.Write(fd, 20));
  EXPECT_EQ(Get(Path("empty")), HeaderBytes(20));  // signature, then 00 .. 00 14
  // Eight different bytes show up a wrong byte order, which a small size such as 20 tests less
  // thoroughly.
  ASSERT_TRUE(h.Write(fd, 0x0102030405060708));    // an existing container is rewritten
  EXPECT_EQ(Get(Path("empty")), HeaderBytes(0x0102030405060708));
  EXPECT_EQ(h.FileSize, 0x0102030405060708);

  Put(Path("plain"), B("content"));
  // Only an empty file or an existing container accepts a header. Refusing anything else keeps
  // plain content from being overwritten, which the unchanged bytes below confirm.
  auto r = h.Write(Open(Path("plain")), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "not empty file");
  EXPECT_EQ(Get(Path("plain")), B("content"));

  // A header made without NewCryptoFileHeader is refused even though fd already is a container
  // that an initialized header could rewrite.
  CryptoFileHeader bare;
  r = bare.Write(fd, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "type(CryptoFileHeader) not initialized");
  EXPECT_EQ(NewCryptoFileHeader().Size(), 32);
}

TEST_F(ContainerTest, EncryptFileMatchesOpensslEnc) {
  // The command line tool takes the raw key in hex, so it has to get the padded 16-byte key and
  // not the shorter passphrase.
  std::string hex;
  for (uint8_t b : NormalizedKey()) hex += fmt::format("{:02x}", b);
  // The sizes sit on both sides of a block edge (15, 16, 17) and of 8192, where an error in
  // splitting the data into pieces would show; the last one needs many blocks and ends inside one.
  for (size_t n : {0, 1, 15, 16, 17, 20, 32, 100, 8191, 8192, 8193, 300001}) {
    SCOPED_TRACE(n);
    const Bytes plain = Pattern(n, static_cast<uint32_t>(n));
    const std::string src = Path("src"), dst = Path("dst"), ref = Path("ref");
    Put(src, plain);
    fs::remove(dst);
    CryptoFile cf = MakeCF();
    ASSERT_TRUE(cf.EncryptFile(src, dst));
    EXPECT_EQ(cf.Header().FileSize, static_cast<int64_t>(n));

    const Bytes file = Get(dst);
    // One block more than the whole blocks in the content: 15 bytes give 32 + 16 = 48, 16 bytes
    // give 32 + 32 = 64. Empty content is the exception and has no body at all.
    EXPECT_EQ(file.size(), n == 0 ? 32 : 32 + 16 * (n / 16 + 1));
    EXPECT_EQ(Bytes(file.begin(), file.begin() + 32), HeaderBytes(static_cast<int64_t>(n)));
    // The independent oracle: the openssl program.
    const std::string cmd = fmt::format("openssl enc -aes-128-ecb -K {} -nosalt -in {} -out {}", hex, src, ref);
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // For empty input the tool still writes one block of padding, while EncryptFile stops after
    // the header, so the two outputs are not comparable at size 0.
    if (n > 0) {
      EXPECT_EQ(Bytes(file.begin() + 32, file.end()), Get(ref));
    }

    CryptoFile dec = MakeCF();
    auto ok = dec.DecryptFile(dst, Path("back"));
    ASSERT_TRUE(ok) << ok.error().msg;
    // The call reports two things: whether it failed, and in the value whether it decrypted
    // something. Both are checked before the content is compared.
    EXPECT_TRUE(*ok);
    EXPECT_EQ(Get(Path("back")), plain);
  }
}

TEST_F(ContainerTest, EncryptFileSpecialCases) {
  // A source that already is a container: nothing to do, no destination.
  const std::string c = Container("c", B("hello"));
  CryptoFile cf = MakeCF();
  // Success without output: encrypting a container again would wrap it twice. The size in its
  // header is still picked up, 5 for "hello".
  ASSERT_TRUE(cf.EncryptFile(c, Path("never")));
  EXPECT_FALSE(fs::exists(Path("never")));
  EXPECT_EQ(cf.Header().FileSize, 5);

  // A plain destination with content is refused.
  Put(Path("src"), B("data"));
  Put(Path("busy"), B("x"));
  auto r = MakeCF().EncryptFile(Path("src"), Path("busy"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "not empty file");

  // An older, longer container as destination is replaced to the byte.
  const std::string old = Container("old", Pattern(500));
  // 500 bytes of content made a file of 32 + 512 = 544 bytes, while 4 bytes need 48. The exact
  // comparison fails if any of the old tail is left over.
  ASSERT_TRUE(MakeCF().EncryptFile(Path("src"), old));
  ExpectCanonical(old, B("data"));

  // Missing source.
  r = MakeCF().EncryptFile(Path("missing"), Path("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg,
            fmt::format("fail to get file info, path={0}, stat {0}: no such file or directory", Path("missing")));
}

TEST_F(ContainerTest, DecryptFileCases) {
  // A plain source is refused; the destination has been made by then.
  Put(Path("plain"), B("not a container at all, long enough"));
  auto r = MakeCF().DecryptFile(Path("plain"), Path("out1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "not ecrypted file");
  EXPECT_TRUE(fs::exists(Path("out1")));
  EXPECT_EQ(fs::file_size(Path("out1")), 0u);

  // The plaintext copy is private and cut to the size.
  const Bytes plain = Pattern(1000);
  const std::string c = Container("c", plain);
  // The destination starts out longer than the 1000-byte result, so leftovers from its 5000 bytes
  // would show in the comparison.
  Put(Path("out2"), Pattern(5000, 9));
  ASSERT_TRUE(MakeCF().DecryptFile(c, Path("out2")));
  EXPECT_EQ(Get(Path("out2")), plain);
  // The umask is cleared so that it cannot remove permission bits by itself. The 0600 found below
  // must then come from the mode DecryptFile gives the file. This needs a new name, as an existing
  // file would keep its mode.
  struct stat st {};
  ::umask(0);
  ASSERT_TRUE(MakeCF().DecryptFile(c, Path("out3")));
  ASSERT_EQ(::stat(Path("out3").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ::umask(022);

  // A write that stops part way reports the write's own error, as for
  // EncryptFile: here the file size limit cuts the copy at 1000 bytes.
  {
    const Bytes big = Pattern(5000, 4);
    const std::string bc = Container("big", big);
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the file size limit raises SIGXFSZ, which ends the process by default. With the
    // signal ignored, write returns EFBIG instead, and that is the error the test looks for.
    auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, because an unprivileged process cannot raise the hard one
    // again. The limit holds for the whole process, so it is restored before the assertions, which
    // could leave the test early.
    lim.rlim_cur = 1000;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    auto w = MakeCF().DecryptFile(bc, Path("limited"));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().msg, fmt::format("write {}: file too large", Path("limited")));
    EXPECT_EQ(fs::file_size(Path("limited")), 1000u);
  }

  // A container cut short cannot give what its header promises.
  ::truncate(c.c_str(), 32 + 500);
  // Of the 500 body bytes left, 31 whole blocks can be decrypted, which is 31 * 16 = 496; the
  // remaining 4 bytes are part of a block and give nothing.
  r = MakeCF().DecryptFile(c, Path("out4"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to decrypt enough bytes, copied=496 fileSize=1000");
}

TEST_F(ContainerTest, ReadEdges) {
  const Bytes plain = Pattern(100);
  const std::string c = Container("c", plain);
  // Spoil every block but the one at file position 48: a read inside it must
  // not touch the others.
  {
    // File positions 48 to 63 hold content bytes 16 to 31. ECB decrypts each block on its own, so
    // the damage around that block has no effect on a read that stays inside it.
    Bytes file = Get(c);
    for (size_t i = 32; i < file.size(); ++i) {
      if (i < 48 || i >= 64) file[i] ^= 0xff;
    }
    Put(Path("spoiled"), file);
  }
  // A read starting exactly at the end (100) succeeds with no bytes, while one starting beyond it
  // (101) reports the end of the stream. A count that runs over the end is cut: 90+50 gives 10
  // bytes.
  struct Case {
    const char* file;
    int64_t off;
    size_t count;
    bool eof;
    size_t from, n;  // expected bytes: plain[from, from + n)
  } cases[] = {
      {"c", 0, 100, false, 0, 100},       {"c", 0, 1000, false, 0, 100}, {"c", 100, 10, false, 0, 0},
      {"c", 101, 1, true, 0, 0},          {"c", 90, 50, false, 90, 10},  {"c", 17, 3, false, 17, 3},
      {"c", 5, 0, false, 0, 0},           {"c", 15, 2, false, 15, 2},    {"c", 16, 64, false, 16, 64},
      {"c", 1, 98, false, 1, 98},         {"c", 96, 4, false, 96, 4},    {"spoiled", 17, 3, false, 17, 3},
      {"spoiled", 16, 16, false, 16, 16},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(testing::Message() << k.file << " " << k.off << "+" << k.count);
    CryptoFile cf = MakeCF();
    int fd = Open(Path(k.file), O_RDONLY);
    ASSERT_TRUE(cf.Encrypted(fd));
    auto got = ReadAt(cf, fd, k.off, k.count);
    if (k.eof) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrKind::EndOfStream));
      continue;
    }
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, Bytes(plain.begin() + static_cast<long>(k.from), plain.begin() + static_cast<long>(k.from + k.n)));
  }
}

// Sizes and file lengths after each kind of change, from a container of
// `initial` bytes of content.
TEST_F(ContainerTest, WriteAndTruncateNumbers) {
  // reached is what Write returns: true when the write ends at or beyond the old size, so 90+6 on
  // 96 bytes is true and 16+2 on 20 is false. fileLen is 32 + 16 * (size / 16 + 1): for size 128
  // that is 32 + 144 = 176.
  struct Case {
    const char* what;
    size_t initial;
    bool truncate;
    int64_t off;  // write offset, or the new size for a truncate
    size_t len;
    bool reached;
    int64_t size, fileLen;
  } cases[] = {
      {"one byte inside", 100, false, 50, 1, false, 100, 144},
      {"across the end", 100, false, 95, 10, true, 105, 144},
      {"append", 100, false, 100, 28, true, 128, 176},
      {"exactly to the end", 96, false, 90, 6, true, 96, 144},
      {"inside the last block", 20, false, 16, 2, false, 20, 64},
      {"into an empty container", 0, false, 0, 5, true, 5, 48},
      {"whole blocks into an empty container", 0, false, 0, 32, true, 32, 80},
      {"past the end, same block", 20, false, 25, 3, true, 28, 64},
      {"past the end, later block", 20, false, 50, 2, true, 52, 96},
      {"past the end of a block edge", 32, false, 64, 1, true, 65, 112},
      {"cut to 20", 100, true, 20, 0, false, 20, 64},
      {"cut to 32", 100, true, 32, 0, false, 32, 80},
      {"cut to 0", 100, true, 0, 0, false, 0, 48},
      {"same size", 100, true, 100, 0, false, 100, 144},
      {"grow in the block", 20, true, 30, 0, false, 30, 64},
      {"grow across blocks", 20, true, 70, 0, false, 70, 112},
      {"grow from a block edge", 16, true, 48, 0, false, 48, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes model = Pattern(c.initial, 3);
    const std::string path = Container("c", model);
    CryptoFile cf = MakeCF();
    int fd = Open(path);
    ASSERT_TRUE(cf.Encrypted(fd));
    const Bytes before = Get(path);
    if (c.truncate) {
      auto r = cf.Truncate(fd, c.off);
      ASSERT_TRUE(r) << r.error().msg;
      // Growing by truncate fills with zeros, and shrinking must also redo the padding of the new
      // last block, which the canonical comparison would reveal.
      model.resize(static_cast<size_t>(c.off), 0);
    } else {
      const Bytes data = Pattern(c.len, 77);
      auto r = cf.Write(fd, c.off, data);
      ASSERT_TRUE(r) << r.error().msg;
      EXPECT_EQ(*r, c.reached);
      // A write beyond the end leaves a gap that must read as zeros. With 20 bytes and a write at
      // 25, content bytes 20 to 24 become zero.
      if (model.size() < c.off + c.len) model.resize(c.off + c.len, 0);
      std::copy(data.begin(), data.end(), model.begin() + c.off);
    }
    EXPECT_EQ(cf.Header().FileSize, c.size);
    EXPECT_EQ(static_cast<int64_t>(fs::file_size(path)), c.fileLen);
    ExpectCanonical(path, model);
    auto all = ReadAt(cf, fd, 0, model.size() + 10);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, model);
    // A fresh handle sees the same.
    CryptoFile other = MakeCF();
    ASSERT_TRUE(other.Encrypted(fd));
    EXPECT_EQ(ReadAt(other, fd, 0, model.size()).value_or(Bytes{}), model);
    // Content byte 50 is in the block at content offset 48, so at file positions 80 to 95. A write
    // well inside the content may change that block alone and must leave the header and the other
    // blocks as they were.
    if (std::string_view(c.what) == "one byte inside") {
      const Bytes after = Get(path);
      for (size_t i = 0; i < after.size(); ++i) {
        if (i < 80 || i >= 96) {
          ASSERT_EQ(after[i], before[i]) << "byte " << i << " rewritten";
        }
      }
    }
  }
}

// A write inside the last block that a reader without the size would see as
// bad padding still reads back from the size.
TEST_F(ContainerTest, ReadsTheSizeNotThePadding) {
  const std::string path = Container("c", Pattern(20));
  Bytes file = Get(path);
  // Last block holds 4 content bytes then zeros: no valid PKCS#7.
  CryptoFile cf = MakeCF();
  int fd = Open(path);
  ASSERT_TRUE(cf.Encrypted(fd));
  const Bytes key = NormalizedKey();
  const Bytes plain = Pattern(20);
  // Content bytes 16 to 19 followed by twelve zeros. PKCS#7 padding ends in a byte from 1 to 16,
  // so a block ending in 0 cannot be unpadded and only the size of 20 in the header tells where
  // the content stops.
  Bytes last(plain.begin() + 16, plain.end());
  last.resize(16, 0);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_ecb(), nullptr, key.data(), nullptr);
  // Without padding, EncryptUpdate puts out exactly the one block it is given and no final call is
  // needed. With padding on, the context would expect to add a block of its own.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  EVP_EncryptUpdate(ctx, file.data() + 48, &n, last.data(), 16);
  EVP_CIPHER_CTX_free(ctx);
  ASSERT_EQ(::pwrite(fd, file.data() + 48, 16, 48), 16);
  // Asks for 10 bytes, of which only 4 lie before the size of 20; the zeros after them must not be
  // returned.
  auto got = ReadAt(cf, fd, 16, 10);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(plain.begin() + 16, plain.end()));
}

TEST_F(ContainerTest, TruncatePlainFile) {
  Put(Path("p"), B("0123456789"));
  CryptoFile cf = MakeCF();
  // A plain file is cut directly at the given length and stays plain, with no header added.
  ASSERT_TRUE(cf.Truncate(Open(Path("p")), 4));
  EXPECT_EQ(Get(Path("p")), B("0123"));

  // Emptied through the container object, the plain file then takes its
  // first write as a container of just that content, whether the size is
  // shared or read from the file.
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared size" : "header size");
    Put(Path("q"), B("0123456789"));
    CryptoFile q = MakeCF();
    if (shared) q.ShareSize(std::make_shared<CryptoFile::SharedSize>(0));
    int fd = Open(Path("q"));
    EXPECT_FALSE(q.Encrypted(fd));
    // Only an empty file can take a header, so this truncate has to come first. Without it the
    // write below would be refused, as the file would still be plain with content.
    ASSERT_TRUE(q.Truncate(fd, 0));
    EXPECT_EQ(q.Header().FileSize, 0);
    auto r = q.Write(fd, 0, B("hi"));
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_TRUE(*r);
    ExpectCanonical(Path("q"), B("hi"));
    EXPECT_EQ(ReadAt(q, fd, 0, 100).value_or(Bytes{}), B("hi"));
  }
}

// Growth that fails part way (here the file size limit, as a full disk
// would) leaves the container as it was, every byte and its length.
TEST_F(ContainerTest, FailedGrowthIsUndone) {
  // The initial containers all fit under the 1024-byte limit set below, and each operation needs
  // more. An append of 2000 bytes to 100 can get part of its data onto the disk before it fails,
  // so the old last block and length must both be put back.
  struct Case {
    const char* name;
    size_t plain;
    bool truncate;
    int64_t at;        // write offset or new size
    // Once 20 bytes are added to 100, the end is at 120, which is the offset of the failing write.
    // The 96 + 16 case does the same with the end on a block edge.
    size_t grown = 0;  // bytes appended first, through the same object
  };
  const Case cases[] = {
      {"write past the end", 10, false, 5000},
      {"write past a whole-block end", 32, false, 3000},
      {"append over the limit", 100, false, 100},
      {"append after appends", 100, false, 120, 20},
      {"append after a whole-block append", 96, false, 112, 16},
      {"truncate up", 10, true, 5000},
      {"truncate up from empty", 0, true, 5000},
  };
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  auto* oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes plain = Pattern(c.plain, 6);
    const std::string path = Container(c.name, plain);
    int fd = Open(path);
    CryptoFile cf = MakeCF();
    ASSERT_EQ(cf.Encrypted(fd), true);
    if (c.grown > 0) {
      // The object remembers how it left the end; the failure below must
      // still put it back as it is now.
      const Bytes more = Pattern(c.grown, 7);
      ASSERT_TRUE(cf.Write(fd, static_cast<int64_t>(c.plain), more).value_or(false));
      plain.insert(plain.end(), more.begin(), more.end());
    }
    // Taken after the first append and before the limit is lowered, so it is the state that the
    // failed operation must return to.
    const Bytes before = Get(path);
    struct rlimit lim = old;
    lim.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &lim), 0);
    const Bytes big(c.truncate ? 0 : 2000, 0x5a);
    // The result is kept and checked only after the limit is restored.
    const bool failed = c.truncate ? !cf.Truncate(fd, c.at) : !cf.Write(fd, c.at, big);
    ::setrlimit(RLIMIT_FSIZE, &old);
    EXPECT_TRUE(failed);
    // Compares the whole file, so a changed last block, a new size in the header or a longer tail
    // would each fail here.
    EXPECT_EQ(Get(path), before);
    EXPECT_EQ(cf.Header().FileSize, static_cast<int64_t>(plain.size()));
    // The fallback is one byte and not empty, because one case has empty content and a failed read
    // would otherwise pass as a match.
    EXPECT_EQ(ReadAt(cf, fd, 0, 10000).value_or(Bytes{1}), plain);
  }
  ::signal(SIGXFSZ, oldHandler);
}

TEST_F(ContainerTest, CutMidBlock) {
  const Bytes plain = Pattern(100);
  const std::string path = Container("c", plain);
  // Leaves 50 body bytes, three whole blocks and 2 bytes of a fourth, while the header still
  // promises 100.
  ASSERT_EQ(::truncate(path.c_str(), 32 + 50), 0);
  CryptoFile cf = MakeCF();
  int fd = Open(path, O_RDONLY);
  ASSERT_TRUE(cf.Encrypted(fd));
  EXPECT_EQ(cf.Header().FileSize, 100);
  // Only whole blocks count. Reading from 20 gives 48 - 20 = 28 bytes; from 50, inside the partial
  // block, it gives none but no error; from 64, where the file has nothing, it reports the end of
  // the stream. The last case goes through the same object to show that earlier short reads do not
  // affect later ones.
  struct Case {
    int64_t off;
    size_t count;
    bool eof;
    size_t n;
  } cases[] = {
      {0, 100, false, 48},                      // the three whole blocks
      {20, 80, false, 28}, {50, 10, false, 0},  // a block partly there
      {64, 10, true, 0},                        // no block there at all
      {0, 16, false, 16},                       // a short read left nothing behind
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.off);
    auto got = ReadAt(cf, fd, c.off, c.count);
    if (c.eof) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(ErrKind::EndOfStream));
      continue;
    }
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(*got, Bytes(plain.begin() + c.off, plain.begin() + c.off + static_cast<long>(c.n)));
  }
}

// Two handles of one file: one appends, the other then writes at the end it
// saw when it opened. Nothing may be lost, whether the handles share a size
// cell or read it from the header.
TEST_F(ContainerTest, TwoHandlesLoseNothing) {
  for (bool shared : {true, false}) {
    SCOPED_TRACE(shared ? "shared size" : "header size");
    Bytes model = B("0123456789");
    const std::string path = Container(shared ? "s" : "h", model);
    CryptoFile a = MakeCF(), b = MakeCF();
    if (shared) {
      // The cell starts at 0 although the file holds 10 bytes, so the expected results below
      // depend on the real size being taken from the file.
      auto cell = std::make_shared<CryptoFile::SharedSize>(0);
      a.ShareSize(cell);
      b.ShareSize(cell);
    }
    int fa = Open(path), fb = Open(path);
    ASSERT_TRUE(a.Encrypted(fa));
    ASSERT_TRUE(b.Encrypted(fb));

    const Bytes appended = B("abcdefghijklmnopqrst");
    ASSERT_TRUE(a.Write(fa, 10, appended));
    model.insert(model.end(), appended.begin(), appended.end());
    // When b was opened, offset 10 was the end. After the append the content is 30 bytes, so this
    // must be an overwrite inside it: treating 10 as the end would cut off the other handle's
    // bytes.
    auto r = b.Write(fb, 10, B("XY"));
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);  // inside the content now
    model[10] = 'X', model[11] = 'Y';
    ASSERT_TRUE(b.Write(fb, 30, B("!")));  // appends after a's bytes
    model.push_back('!');

    EXPECT_EQ(ReadAt(a, fa, 0, 100).value_or(Bytes{}), model);
    EXPECT_EQ(ReadAt(b, fb, 0, 100).value_or(Bytes{}), model);
    EXPECT_EQ(b.Header().FileSize, 31);
    ExpectCanonical(path, model);
    // The change goes the other way here: b shrinks the file, and a must stop at 12 and not at a
    // larger size it remembers.
    ASSERT_TRUE(b.Truncate(fb, 12));
    model.resize(12);
    EXPECT_EQ(ReadAt(a, fa, 0, 100).value_or(Bytes{}), model);
  }
}

TEST_F(ContainerTest, RefusesImpossibleSizesAndRanges) {
  const std::string path = Container("c", Pattern(40));
  Put(Path("neg"), HeaderBytes(-5));
  Put(Path("fresh"), {});
  Bytes buf(8);
  // The errno a caller answers with: a damaged container has none (an I/O
  // error), a range the container cannot hold is too big, as a filesystem
  // answers past its own largest file.
  struct Case {
    // Each operation must fail with the given kind, message and errno. kMaxSize is 64 below the
    // int64_t maximum. An offset at the maximum less 2 plus 4 bytes overflows the type itself; at
    // the maximum less 66 the sum still fits but ends 2 past kMaxSize, so a check for overflow
    // alone would let it through.
    const char* what;
    std::string file;
    std::function<Result<void>(CryptoFile&, int)> op;
    ErrKind kind;
    const char* msg;
    int sys;
  } cases[] = {
      {"negative size read", "neg", [&](CryptoFile& cf, int fd) { return Drop(cf.Read(fd, 0, buf)); }, ErrKind::Invalid,
       "invalid file size in header, size=-5", 0},
      {"negative size write", "neg", [](CryptoFile& cf, int fd) { return Drop(cf.Write(fd, 0, B("x"))); },
       ErrKind::Invalid, "invalid file size in header, size=-5", 0},
      {"negative size truncate", "neg", [](CryptoFile& cf, int fd) { return cf.Truncate(fd, 3); }, ErrKind::Invalid,
       "invalid file size in header, size=-5", 0},
      {"negative offset", "c", [&](CryptoFile& cf, int fd) { return Drop(cf.Read(fd, -1, buf)); }, ErrKind::Invalid,
       "invalid range, offset=-1 len=8", EINVAL},
      {"negative write offset", "c", [](CryptoFile& cf, int fd) { return Drop(cf.Write(fd, -1, B("abcd"))); },
       ErrKind::Invalid, "invalid range, offset=-1 len=4", EINVAL},
      {"range overflows", "c",
       [](CryptoFile& cf, int fd) { return Drop(cf.Write(fd, std::numeric_limits<int64_t>::max() - 2, B("abcd"))); },
       ErrKind::Invalid, "invalid range, offset=9223372036854775805 len=4", EFBIG},
      {"range ends past the largest size", "c",
       [](CryptoFile& cf, int fd) { return Drop(cf.Write(fd, std::numeric_limits<int64_t>::max() - 66, B("abcd"))); },
       ErrKind::Invalid, "invalid range, offset=9223372036854775741 len=4", EFBIG},
      {"negative truncate", "c", [](CryptoFile& cf, int fd) { return cf.Truncate(fd, -1); }, ErrKind::Invalid,
       "invalid size, size=-1", EINVAL},
      {"truncate past the largest size", "c",
       [](CryptoFile& cf, int fd) { return cf.Truncate(fd, std::numeric_limits<int64_t>::max()); }, ErrKind::Invalid,
       "invalid size, size=9223372036854775807", EFBIG},
      {"truncate just past the largest size", "c",
       [](CryptoFile& cf, int fd) { return cf.Truncate(fd, crypto::kMaxSize + 1); }, ErrKind::Invalid,
       "invalid size, size=9223372036854775744", EFBIG},
      {"plain file with content", "c.plain", [](CryptoFile& cf, int fd) { return Drop(cf.Write(fd, 0, B("x"))); },
       ErrKind::Other, "not empty file", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes before = Get(Path(c.file));
    CryptoFile cf = MakeCF();
    int fd = Open(Path(c.file));
    // The result is ignored because the table mixes containers with a plain file. The call is
    // still needed, as it lets the object examine the descriptor before the operation.
    cf.Encrypted(fd);
    auto r = c.op(cf, fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().msg, c.msg);
    EXPECT_EQ(r.error().sys, c.sys);
    // A refused operation must not have written anything first, not even a new header.
    EXPECT_EQ(Get(Path(c.file)), before);
  }
  // What the container can hold, and the length it then takes on disk.
  EXPECT_TRUE(ValidSize(crypto::kMaxSize));
  // A range may end exactly at the largest size, and one byte further is refused. Padding the
  // largest content takes one more byte to reach a block edge, so with the 32-byte header the file
  // length still fits in int64_t.
  EXPECT_TRUE(ValidRange(crypto::kMaxSize - 4, 4));
  EXPECT_FALSE(ValidRange(crypto::kMaxSize - 3, 4));

  // A cipher without a key: the error says so and leaves no OpenSSL errors.
  ERR_clear_error();
  CryptoFile nokey = NewCryptoFile(std::make_unique<aes::AES128>(), NewCryptoFileHeader());
  int fd = Open(path);
  // Recognizing a container needs no key, since the header is not encrypted; the missing key
  // matters only once blocks have to be decrypted.
  ASSERT_TRUE(nokey.Encrypted(fd));
  auto r = nokey.Read(fd, 0, buf);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "fail to call NewDecryptionCipherCtx, null cipher not allowed");
  EXPECT_EQ(ERR_peek_error(), 0u);

  // An empty plain file becomes a container on its first write.
  CryptoFile cf = MakeCF();
  int ffd = Open(Path("fresh"));
  EXPECT_FALSE(cf.Encrypted(ffd));
  ASSERT_TRUE(cf.Write(ffd, 0, B("hi")));
  ExpectCanonical(Path("fresh"), B("hi"));
}

TEST_F(ContainerTest, LargeUnalignedWriteSpansChunks) {
  Bytes model = Pattern(100);
  const std::string path = Container("c", model);
  CryptoFile cf = MakeCF();
  int fd = Open(path);
  ASSERT_TRUE(cf.Encrypted(fd));
  const Bytes data = Pattern((5u << 19) + 7, 5);  // 2.5 MiB and a bit
  // Offset 33 is one byte into the third block, so the content before it must be kept by
  // decrypting and merging that block. Every later piece of the data is then out of step with the
  // block edges.
  ASSERT_TRUE(cf.Write(fd, 33, data));
  model.resize(33 + data.size());
  std::copy(data.begin(), data.end(), model.begin() + 33);
  ExpectCanonical(path, model);
  // Starts at 3 and asks for 3 bytes more than remain, so the large read is unaligned at its start
  // and cut at its end.
  auto got = ReadAt(cf, fd, 3, model.size());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, Bytes(model.begin() + 3, model.end()));
}

// Handles of one file read at the same time, each through its own container
// object, as the gateway's worker threads do.
TEST_F(ContainerTest, ConcurrentReadersOfOneFile) {
  const Bytes plain = Pattern(200000);
  const std::string path = Container("c", plain);
  auto cell = std::make_shared<CryptoFile::SharedSize>(0);
  std::vector<std::thread> threads;
  // The threads count problems in an atomic instead of asserting, because a fatal assertion in a
  // thread would only leave that thread's function. The total is checked once they have all been
  // joined.
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      CryptoFile cf = MakeCF();
      cf.ShareSize(cell);
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || !cf.Encrypted(fd)) {
        ++bad;
        return;
      }
      std::mt19937 rng(static_cast<uint32_t>(t));
      Bytes buf(5000);
      for (int i = 0; i < 2000; ++i) {
        // The offset stays below the content size, so at least one byte is expected each time and
        // the end of the stream would be an error here.
        const int64_t off = std::uniform_int_distribution<int64_t>(0, 199999)(rng);
        const size_t count = std::uniform_int_distribution<size_t>(1, buf.size())(rng);
        auto n = cf.Read(fd, off, std::span(buf.data(), count));
        // A read near the end is cut: at offset 199000 with a count of 5000, 1000 bytes are
        // expected.
        const size_t want = std::min<size_t>(count, plain.size() - static_cast<size_t>(off));
        if (!n || *n != want || !std::equal(buf.begin(), buf.begin() + static_cast<long>(want), plain.begin() + off))
          ++bad;
      }
      ::close(fd);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Random writes, truncates and reads around block edges against a plain
// in-memory model in which gaps are zeros.
TEST_F(ContainerTest, DifferentialAgainstModel) {
  for (bool shared : {true, false}) {
    for (uint32_t seed = 1; seed <= 12; ++seed) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (shared ? " shared" : " header"));
      // The steps are drawn from a generator with a fixed seed, so a failure can be repeated from
      // the seed and step shown in its message.
      std::mt19937 rng(seed);
      auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
      // Offsets cluster at block edges: a multiple of 16 plus -1, 0 or +1,
      // or anywhere.
      auto around = [&](int64_t limit) {
        int64_t v = pick(0, std::max<int64_t>(limit, 0));
        // Two times in three the value moves to a block edge or next to it: 37 becomes 32 and then
        // 31, 32 or 33. The clamp below is needed because 0 can turn into -1 and the upper end can
        // be passed by one.
        if (pick(0, 2) != 0) v = v / 16 * 16 + pick(-1, 1);
        return std::clamp<int64_t>(v, 0, std::max<int64_t>(limit, 0));
      };
      Bytes model;
      const std::string path = Path(fmt::format("d{}", seed));
      Put(path, {});
      CryptoFile cf = MakeCF();
      if (shared) cf.ShareSize(std::make_shared<CryptoFile::SharedSize>(0));
      int fd = Open(path);
      ASSERT_TRUE(cf.WriteHeader(fd, 0));  // as a new file gets it
      for (int step = 0; step < 150; ++step) {
        const int64_t size = static_cast<int64_t>(model.size());
        const int kind = static_cast<int>(pick(0, 9));
        // Out of ten draws, five write, two truncate and three read. Writes and truncates may go
        // up to 40 bytes past the end, so zero-filled gaps of more than two blocks occur.
        if (kind < 5) {
          const int64_t off = around(size + 40);
          // One write in four takes any length up to 300; the others are short, 1 to 41 bytes, and
          // tend to lie close to a block edge.
          const int64_t len = pick(0, 3) == 0 ? pick(1, 300) : around(40) + 1;
          const Bytes data = Pattern(static_cast<size_t>(len), seed * 1000 + static_cast<uint32_t>(step));
          auto r = cf.Write(fd, off, data);
          ASSERT_TRUE(r) << "step " << step << ": " << r.error().msg;
          // size is the length before this step, so a write ending exactly there counts as
          // reaching the end.
          EXPECT_EQ(*r, off + len >= size) << "step " << step;
          if (model.size() < static_cast<size_t>(off + len)) model.resize(static_cast<size_t>(off + len), 0);
          std::copy(data.begin(), data.end(), model.begin() + off);
        } else if (kind < 7) {
          const int64_t to = around(size + 40);
          auto r = cf.Truncate(fd, to);
          ASSERT_TRUE(r) << "step " << step << ": " << r.error().msg;
          model.resize(static_cast<size_t>(to), 0);
        } else {
          const int64_t off = around(size + 20);
          const size_t count = static_cast<size_t>(around(60));
          auto got = ReadAt(cf, fd, off, count);
          // The same boundary as in the fixed cases: an offset equal to the size reads no bytes
          // successfully, and only one beyond it is the end of the stream.
          if (off > size) {
            ASSERT_FALSE(got) << "step " << step;
            EXPECT_TRUE(got.error().Is(ErrKind::EndOfStream));
          } else {
            ASSERT_TRUE(got) << "step " << step << ": " << got.error().msg;
            const size_t n = std::min(count, static_cast<size_t>(size - off));
            ASSERT_EQ(*got, Bytes(model.begin() + off, model.begin() + off + static_cast<long>(n))) << "step " << step;
          }
          // Reads change nothing, so the file comparison below is skipped for them.
          continue;
        }
        ASSERT_EQ(cf.Header().FileSize, static_cast<int64_t>(model.size())) << "step " << step;
        ExpectCanonical(path, model);
        // The EXPECT checks, and the ASSERT inside ExpectCanonical, do not leave this loop by
        // themselves. Stopping at the first bad step keeps later steps from reporting the same
        // damage again.
        if (HasFailure()) FAIL() << "step " << step;
      }
    }
  }
}

}  // namespace
}  // namespace nuvaro::crypto
