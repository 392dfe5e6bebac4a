/*
 * Gives tests a scratch folder, whole-file reads and writes, and descriptors that stay open until
 * TearDown, so code that only borrows an fd needs no cleanup of its own.
 */
#pragma once
// A test with a temporary folder of files and descriptors that are closed
// when the test ends.

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "openssl/crypto/crypto_file.h"
#include "tests/support/tempdir.h"

namespace nuvaro::crypto::cryptotest {

class FileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (int fd : fds_) ::close(fd);
  }

  std::string Path(const std::string& name) const { return tmp_.Sub(name); }

  void Put(const std::string& path, const Bytes& data) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  }

  Bytes Get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  // A test must not close this fd itself, as TearDown closes it again. The mode 0600 matters only
  // when the flags create the file.
  int Open(const std::string& path, int flags = O_RDWR) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0) << path;
    fds_.push_back(fd);
    return fd;
  }

  testsupport::TempDir tmp_{"nuvaro-crypto-"};
  std::vector<int> fds_;
};

}  // namespace nuvaro::crypto::cryptotest
