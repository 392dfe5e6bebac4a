#include "openssl/init.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "openssl/digest.h"

namespace nuvaro::openssl {
namespace {

TEST(ErrorFromErrorQueue, EmptyQueueGivesBarePrefix) {
  Init();
  ERR_clear_error();
  EXPECT_EQ(errorFromErrorQueue().msg, "ssl errors: ");
}

TEST(ErrorFromErrorQueue, DrainsOldestFirstOneLineEach) {
  Init();
  ERR_clear_error();
  ERR_raise(ERR_LIB_EVP, EVP_R_BAD_DECRYPT);
  ERR_raise(ERR_LIB_EVP, EVP_R_WRONG_FINAL_BLOCK_LENGTH);
  EXPECT_EQ(errorFromErrorQueue().msg,
            "ssl errors: digital envelope routines::bad decrypt\n"
            "digital envelope routines::wrong final block length");
  EXPECT_EQ(ERR_peek_error(), 0u);
}

TEST(Init, RepeatedStartUpKeepsIndexesAndHandles) {
  Init();
  const int ctxIdx = get_ssl_ctx_idx();
  const int sslIdx = get_ssl_idx();
  EXPECT_GE(ctxIdx, 0);
  EXPECT_GE(sslIdx, 0);
  Init();
  EXPECT_EQ(get_ssl_ctx_idx(), ctxIdx);
  EXPECT_EQ(get_ssl_idx(), sslIdx);
  EXPECT_EQ(EVP_MD_get_type(SHA1_Method()), NID_sha1);
  EXPECT_EQ(EVP_MD_get_type(SHA256_Method()), NID_sha256);
  EXPECT_EQ(EVP_MD_get_type(SHA512_Method()), NID_sha512);
}

TEST(Init, ShimFailureCarriesTheStepCode) {
  try {
    ShimInitFailed(7);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "x_shim_init failed with 7");
  }
}

}  // namespace
}  // namespace nuvaro::openssl
