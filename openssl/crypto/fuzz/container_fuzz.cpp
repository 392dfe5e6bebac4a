// libFuzzer target for the encrypted-file container over files of any
// content: a header that lies about the size, a file cut inside a block,
// trailing bytes, a plain file. Reads answer the blocks' plaintext (checked
// against AES-128-ECB straight through EVP) up to the header's size and no
// further; a header size out of range is refused as invalid; and on a
// well-formed container a write or a truncate leaves the expected content in
// the canonical form.
//
// Input: byte 0 the read step, byte 1 the operation, bytes 2-3 its offset
// (below 8 KiB), byte 4 its length; the rest is the file.

#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "openssl/crypto/aes/aes.h"
#include "openssl/crypto/crypto_file.h"

namespace {

using nuvaro::aes::Bytes;
using nuvaro::crypto::CryptoFile;

constexpr int64_t B = 16, H = 32;
constexpr int64_t kMaxSize = INT64_MAX - 4 * B;
// Content up to this size is compared and changed in full.
constexpr int64_t kSmall = 1 << 13;
const uint8_t kKey[16] = {'f', 'u', 'z', 'z', '-', 'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r', '-', 'k'};

void check(bool ok) {
  if (!ok) abort();
}

Bytes ecb(const uint8_t* in, size_t n, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  check(ctx != nullptr);
  check(EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, kKey, nullptr, encrypt ? 1 : 0) == 1);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(n + B);
  int len = 0;
  check(EVP_CipherUpdate(ctx, out.data(), &len, in, static_cast<int>(n)) == 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<size_t>(len));
  return out;
}

int64_t be64(const uint8_t* p) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u = (u << 8) | p[i];
  return static_cast<int64_t>(u);
}

Bytes fileBytes(int fd) {
  Bytes b(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
  check(pread(fd, b.data(), b.size(), 0) == static_cast<ssize_t>(b.size()));
  return b;
}

bool isContainer(const Bytes& f) {
  return f.size() >= H && std::memcmp(f.data(), nuvaro::crypto::kSignature.data(), 24) == 0;
}

// What a read of a container can give: the plaintext of its whole blocks,
// up to the header's size.
Bytes readable(const Bytes& f, int64_t size) {
  const size_t blocks = (f.size() - H) / B;
  Bytes p = ecb(f.data() + H, blocks * B, false);
  if (static_cast<int64_t>(p.size()) > size) p.resize(static_cast<size_t>(size));
  return p;
}

// Whether the file is a container of `plain` in the canonical form: the
// size, the blocks and a PKCS#7-padded end.
bool canonical(const Bytes& f, const Bytes& plain) {
  if (!isContainer(f) || be64(f.data() + 24) != static_cast<int64_t>(plain.size())) return false;
  Bytes padded = plain;
  const size_t pad = B - plain.size() % B;
  padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
  Bytes body = ecb(padded.data(), padded.size(), true);
  return f.size() == H + body.size() && std::memcmp(f.data() + H, body.data(), body.size()) == 0;
}

// Reads the whole content in steps of `step` bytes; false when a read failed
// with anything but the end of the file.
bool readAll(CryptoFile& cf, int fd, size_t step, Bytes& out) {
  std::vector<uint8_t> buf(step);
  for (;;) {
    auto n = cf.Read(fd, static_cast<int64_t>(out.size()), buf);
    if (!n) return n.error().Is(nuvaro::ErrKind::EndOfStream);
    check(*n <= step);
    if (*n == 0) return true;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  }
}

std::unique_ptr<CryptoFile> open(int fd, bool* enc) {
  auto cipher = std::make_unique<nuvaro::aes::AES128>();
  check(cipher->Init(nuvaro::aes::ByteView(kKey, sizeof kKey), std::nullopt).has_value());
  auto cf = std::make_unique<CryptoFile>(std::move(cipher), nuvaro::crypto::NewCryptoFileHeader());
  *enc = cf->Encrypted(fd);
  return cf;
}

void run(const uint8_t* data, size_t n) {
  const size_t step = 1 + data[0] % 64;
  const uint8_t op = data[1];
  const int64_t at = data[2] | ((data[3] & 0x1f) << 8);
  const size_t len = data[4];
  const Bytes before(data + 5, data + n);

  int fd = memfd_create("container", MFD_CLOEXEC);
  check(fd >= 0);
  check(write(fd, before.data(), before.size()) == static_cast<ssize_t>(before.size()));

  bool enc = false;
  auto cf = open(fd, &enc);
  check(enc == isContainer(before));
  const int64_t size = cf->Header().FileSize;
  if (!enc) check(size == static_cast<int64_t>(before.size()));

  if (enc && (size < 0 || size > kMaxSize)) {
    std::vector<uint8_t> buf(step);
    auto r = cf->Read(fd, 0, buf);
    check(!r && r.error().Is(nuvaro::ErrKind::Invalid));
    check(!cf->Truncate(fd, 0));
    close(fd);
    return;
  }
  if (enc) {
    // The whole content, read in steps, and one range from the middle.
    Bytes want = readable(before, size);
    Bytes got;
    check(readAll(*cf, fd, step, got));
    check(got == want);
    std::vector<uint8_t> buf(len);
    auto r = cf->Read(fd, at, buf);
    if (at > size) {
      check(!r && r.error().Is(nuvaro::ErrKind::EndOfStream));
    } else if (at < static_cast<int64_t>(want.size())) {
      const size_t most = std::min<size_t>(len, want.size() - static_cast<size_t>(at));
      check(r && *r <= most && (*r > 0 || len == 0));
      check(*r == 0 || std::memcmp(buf.data(), want.data() + at, *r) == 0);
    } else {
      // Past the blocks the file holds: nothing, or the end.
      check(r ? *r == 0 : r.error().Is(nuvaro::ErrKind::EndOfStream));
    }
  }

  const bool wellFormed = enc && size <= kSmall && canonical(before, readable(before, size));
  const bool plainEmpty = !enc && before.empty();
  if (!wellFormed && !plainEmpty) {
    // Only that nothing faults.
    if (op % 2 == 0 && size <= kSmall) {
      Bytes chunk(len, op);
      (void)cf->Write(fd, at, chunk);  // any answer will do here
    } else if (size <= kSmall) {
      (void)cf->Truncate(fd, at);  // any answer will do here
    }
    close(fd);
    return;
  }

  if (plainEmpty && (op % 2 == 1 || len == 0)) {
    // A plain file stays plain: truncated, or left as it is.
    if (op % 2 == 1) check(cf->Truncate(fd, at).has_value());
    check(fileBytes(fd) == Bytes(op % 2 == 1 ? static_cast<size_t>(at) : 0));
    close(fd);
    return;
  }
  Bytes plain = enc ? readable(before, size) : Bytes();
  if (op % 2 == 0) {
    Bytes chunk(len);
    for (size_t i = 0; i < len; ++i) chunk[i] = static_cast<uint8_t>(op + i);
    auto w = cf->Write(fd, at, chunk);
    check(w.has_value());
    if (len > 0) {
      if (plain.size() < static_cast<size_t>(at) + len) plain.resize(static_cast<size_t>(at) + len);
      std::copy(chunk.begin(), chunk.end(), plain.begin() + at);
    }
  } else {
    check(cf->Truncate(fd, at).has_value());
    plain.resize(static_cast<size_t>(at));
  }
  check(canonical(fileBytes(fd), plain));
  // A fresh handle reads what the file now holds.
  bool enc2 = false;
  auto cf2 = open(fd, &enc2);
  check(enc2);
  Bytes got;
  check(readAll(*cf2, fd, step * 64, got));
  check(got == plain);
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 5) return 0;
  run(data, size);
  return 0;
}
