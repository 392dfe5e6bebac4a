// Throughput of the encrypted-file container against plain pread/pwrite of
// the same pattern on the same file system, in one run, and against
// `openssl speed -evp aes-128-ecb` as the cipher's ceiling.
//
//   crypto_bench [dir]      dir defaults to /dev/shm (tmpfs: page-cache speed)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "openssl/crypto/aes/aes.h"
#include "openssl/crypto/crypto_file.h"

namespace {

using nuvaro::crypto::CryptoFile;

// A multiple of both request sizes, so the loops end exactly at the end of the file: 8192 requests
// of 128 KiB. The checks for full-length reads depend on this.
constexpr int64_t kTotal = int64_t{1} << 30;  // 1 GiB
constexpr size_t kSeq = 128 << 10;            // 128 KiB requests
constexpr size_t kSmall = 4 << 10;            // 4 KiB requests
constexpr int64_t kAppendTotal = int64_t{256} << 20;
// 262144 reads of 4 KiB move 1 GiB, as much as one sequential pass. Offsets may repeat, so not
// every block is necessarily read.
constexpr int kRandomReads = 1 << 18;
constexpr int kRounds = 3;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "crypto_bench: %s\n", what.c_str());
  std::exit(1);
}

int openFile(const std::string& path, bool truncate) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0), 0600);
  if (fd < 0) die("open " + path);
  return fd;
}

// Each call uses the same fixed key, so an object made for reading can open the container that
// another one wrote.
CryptoFile makeCF(bool shared) {
  auto cipher = std::make_unique<nuvaro::aes::AES128>();
  const std::string key = "bench key";
  if (!cipher->Init(nuvaro::aes::ByteView(reinterpret_cast<const uint8_t*>(key.data()), key.size()), std::nullopt))
    die("cipher init");
  CryptoFile cf = nuvaro::crypto::NewCryptoFile(std::move(cipher), nuvaro::crypto::NewCryptoFileHeader());
  // The shared size starts at 0, matching the emptied file of a write round. Readers call
  // Encrypted before their first Read.
  if (shared) cf.ShareSize(std::make_shared<CryptoFile::SharedSize>(0));
  return cf;
}

// Best of kRounds, in MB/s (10^6 bytes per second).
double measure(int64_t bytes, const std::function<void()>& prepare, const std::function<void()>& run) {
  double best = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Runs before the clock starts, so truncating the file and writing the container header are
    // not counted.
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // For example, 1 GiB in 0.5 s is 1073741824 / 0.5 / 1e6, about 2147 MB/s.
    best = std::max(best, static_cast<double>(bytes) / s / 1e6);
  }
  return best;
}

std::vector<int64_t> randomOffsets() {
  // The fixed seed gives the plain and container reads the same sequence of offsets.
  std::mt19937_64 rng(42);
  // Both bounds are inclusive: the last block is 262143, at offset 1073737728, and a 4 KiB read
  // there ends exactly at 1 GiB.
  std::uniform_int_distribution<int64_t> pick(0, kTotal / kSmall - 1);
  std::vector<int64_t> v(kRandomReads);
  for (auto& o : v) o = pick(rng) * static_cast<int64_t>(kSmall);
  return v;
}

// `openssl speed` on 128 KiB buffers, in MB/s; 0 when it cannot be run.
double opensslSpeed() {
  FILE* p = ::popen("openssl speed -evp aes-128-ecb -bytes 131072 -seconds 3 2>/dev/null", "r");
  if (p == nullptr) return 0;
  char line[512];
  double kbs = 0;
  while (std::fgets(line, sizeof line, p) != nullptr) {
    char name[64];
    double v = 0;
    // Header lines fail the number conversion or the name comparison. The comparison is
    // case-sensitive, and without a match kbs stays 0.
    if (std::sscanf(line, "%63s %lfk", name, &v) == 2 && std::string(name) == "AES-128-ECB") kbs = v;
  }
  ::pclose(p);
  // The tool reports thousands of bytes per second, so 5000000k becomes 5000 MB/s.
  return kbs * 1000 / 1e6;
}

void row(const char* what, double plain, double container) {
  // The ratio is container over plain, so 0.50 means the container runs at half the plain speed.
  fmt::print("{:<34} {:>10.0f} {:>10.0f} {:>7.2f}\n", what, plain, container, container / plain);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "/dev/shm";
  const std::string plainPath = dir + "/nuvaro-bench-plain";
  const std::string encPath = dir + "/nuvaro-bench-enc";
  std::vector<uint8_t> buf(kSeq);
  std::mt19937 rng(1);
  for (auto& b : buf) b = static_cast<uint8_t>(rng());

  // -1 means not opened yet, so the first prepare step has nothing to close.
  int pfd = -1, efd = -1;
  CryptoFile cf = makeCF(true);

  fmt::print("{:<34} {:>10} {:>10} {:>7}\n", "MB/s", "plain", "container", "ratio");

  // Sequential write, 128 KiB requests, into an empty file.
  const double pw = measure(
      kTotal,
      [&] {
        if (pfd >= 0) ::close(pfd);
        // The descriptor of the last round stays open, and the read tests below use its full 1 GiB
        // file.
        pfd = openFile(plainPath, true);
      },
      [&] {
        for (int64_t off = 0; off < kTotal; off += kSeq)
          if (::pwrite(pfd, buf.data(), kSeq, off) != static_cast<ssize_t>(kSeq)) die("pwrite");
      });
  const double ew = measure(
      kTotal,
      [&] {
        if (efd >= 0) ::close(efd);
        efd = openFile(encPath, true);
        // A new object for each round, so that its shared size starts at 0 again along with the
        // truncated file.
        cf = makeCF(true);
        if (!cf.WriteHeader(efd, 0)) die("header");
      },
      [&] {
        for (int64_t off = 0; off < kTotal; off += kSeq)
          if (!cf.Write(efd, off, buf)) die("container write");
      });
  row("sequential write 128 KiB", pw, ew);

  // Sequential read, 128 KiB requests, of the files just written.
  const double pr = measure(
      kTotal, [] {},
      [&] {
        for (int64_t off = 0; off < kTotal; off += kSeq)
          if (::pread(pfd, buf.data(), kSeq, off) != static_cast<ssize_t>(kSeq)) die("pread");
      });
  auto seqRead = [&](bool shared) {
    CryptoFile r = makeCF(shared);
    // Done once per reader, outside the timed part, and before any Read.
    if (!r.Encrypted(efd)) die("not a container");
    return measure(
        kTotal, [] {},
        [&] {
          for (int64_t off = 0; off < kTotal; off += kSeq) {
            auto n = r.Read(efd, off, buf);
            if (!n || *n != kSeq) die("container read");
          }
        });
  };
  const double er = seqRead(true);
  row("sequential read 128 KiB", pr, er);
  row("  (size re-read from header)", pr, seqRead(false));

  // Random 4 KiB reads over the 1 GiB file.
  const auto offsets = randomOffsets();
  const int64_t randomBytes = static_cast<int64_t>(kRandomReads) * kSmall;
  const double prr = measure(
      randomBytes, [] {},
      [&] {
        for (int64_t off : offsets)
          if (::pread(pfd, buf.data(), kSmall, off) != static_cast<ssize_t>(kSmall)) die("pread");
      });
  // Like seqRead, but walks the offsets already used for the plain reads, so both columns cover
  // the same blocks.
  auto randRead = [&](bool shared) {
    CryptoFile r = makeCF(shared);
    if (!r.Encrypted(efd)) die("not a container");
    return measure(
        randomBytes, [] {},
        [&] {
          for (int64_t off : offsets) {
            // The span limits the request to 4 KiB; passing buf itself would ask for 128 KiB.
            auto n = r.Read(efd, off, std::span(buf.data(), kSmall));
            if (!n || *n != kSmall) die("container read");
          }
        });
  };
  row("random read 4 KiB", prr, randRead(true));
  row("  (size re-read from header)", prr, randRead(false));

  // 4 KiB appends.
  const double pa = measure(
      kAppendTotal,
      [&] {
        ::close(pfd);
        pfd = openFile(plainPath, true);
      },
      [&] {
        // Each offset equals the current end of the file, so all 65536 writes extend it.
        for (int64_t off = 0; off < kAppendTotal; off += kSmall)
          if (::pwrite(pfd, buf.data(), kSmall, off) != static_cast<ssize_t>(kSmall)) die("pwrite");
      });
  const double ea = measure(
      kAppendTotal,
      [&] {
        ::close(efd);
        efd = openFile(encPath, true);
        // The old object goes with the old contents; appending starts from an empty container and
        // a size of 0.
        cf = makeCF(true);
        if (!cf.WriteHeader(efd, 0)) die("header");
      },
      [&] {
        for (int64_t off = 0; off < kAppendTotal; off += kSmall)
          if (!cf.Write(efd, off, std::span(buf.data(), kSmall))) die("container write");
      });
  row("append 4 KiB", pa, ea);

  ::close(pfd);
  ::close(efd);
  ::unlink(plainPath.c_str());
  ::unlink(encPath.c_str());

  const double speed = opensslSpeed();
  // Zero means no figure was obtained; skipping the block also avoids dividing by it.
  if (speed > 0) {
    fmt::print("\nopenssl speed -evp aes-128-ecb (128 KiB): {:.0f} MB/s\n", speed);
    fmt::print("container / cipher limit: write {:.2f}, read {:.2f}\n", ew / speed, er / speed);
  }
  return 0;
}
