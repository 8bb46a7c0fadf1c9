// The shared-secret key and signature against reference words, and the
// server's side of the challenge exchange.
#include "fssim/auth.h"

#include <gtest/gtest.h>

namespace {

struct Vector {
  const char* secret;
  std::uint32_t seed1, seed2;
  fssim::auth::Key key;
  fssim::auth::Signature sig;
};

// Reference words computed independently from the key and signature rules.
const Vector kVectors[] = {
    {"Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3Ab3X",
     0x12345678,
     0x9abcdef0,
     {0x00044961, 0x00066492, 0x00039643, 0x00044961, 0x000cc924, 0x00072c86, 0x000892c2, 0x000cc924, 0x000e590c,
      0x00112584, 0x00199248, 0x000e590c, 0x00224b08, 0x00332490, 0x001cb218, 0x002dcb08},
     {0x4e6ef516, 0x7c7dee4a, 0x01cafd93, 0x0f06d662}},
    {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ01",
     0x00000001,
     0xffffffff,
     {0x00054da0, 0x00055eb1, 0x00056fc2, 0x000580d3, 0x000aafc8, 0x000ad1ea, 0x000af40c, 0x000b162e, 0x001670a0,
      0x0016b4e4, 0x0016f9c4, 0x00173e08, 0x002f0498, 0x002f8d20, 0x001a95a8, 0x001b1e30},
     {0xa9f168a7, 0xa0957791, 0x191ec621, 0x461b10f9}},
    {"short-secret_with.punct",
     0xdeadbeef,
     0x00000000,
     {0x000006f3, 0x00000068, 0x0000076f, 0x000007c2, 0x00000ea8, 0x00000c60, 0x00000f66, 0x000000ca, 0x0000018c,
      0x000001c8, 0x00000194, 0x000001d0, 0x00000000, 0x000003b8, 0x00000348, 0x000003a0},
     {0xa9c19568, 0x431d8fb2, 0x8986e7de, 0xf776908b}},
};

TEST(SharedKey, KeyAndSignatureWordsMatchTheReference) {
  for (const auto& v : kVectors) {
    auto key = fssim::auth::derive_key(v.secret);
    EXPECT_EQ(key, v.key) << v.secret;
    EXPECT_EQ(fssim::auth::sign(key, v.seed1, v.seed2), v.sig) << v.secret;
  }
}

TEST(SharedKey, OnlyTheFirstLineAndSixtyFourCharactersCount) {
  std::string secret = kVectors[1].secret;
  EXPECT_EQ(fssim::auth::derive_key(secret + "more"), kVectors[1].key);
  EXPECT_EQ(fssim::auth::derive_key(secret + "\nsecond line"), kVectors[1].key);
  EXPECT_NE(fssim::auth::derive_key("abc"), fssim::auth::derive_key("abd"));
}

TEST(ServerExchange, AcceptsOnlyAResponseSigningOurSeeds) {
  auto key = fssim::auth::derive_key(kVectors[0].secret);
  auto challenge = fssim::auth::make_challenge(1000, kVectors[0].seed1, kVectors[0].seed2);
  EXPECT_EQ(challenge[0], 1u);
  EXPECT_EQ(challenge[1], 1000u);
  EXPECT_EQ(challenge[2], kVectors[0].seed1);
  EXPECT_EQ(challenge[3], kVectors[0].seed2);

  fssim::auth::Block response{};
  response[0] = 1;
  response[2] = 0x11111111;
  response[3] = 0x22222222;
  for (int i = 0; i < 4; ++i) response[4 + i] = kVectors[0].sig[i];
  response[8] = kVectors[0].seed1;
  response[9] = kVectors[0].seed2;
  EXPECT_TRUE(fssim::auth::response_valid(key, challenge, response));

  auto wrong_seed = response;
  wrong_seed[9] ^= 1;
  EXPECT_FALSE(fssim::auth::response_valid(key, challenge, wrong_seed));
  auto wrong_sig = response;
  wrong_sig[6] ^= 1;
  EXPECT_FALSE(fssim::auth::response_valid(key, challenge, wrong_sig));
  auto wrong_version = response;
  wrong_version[0] = 2;
  EXPECT_FALSE(fssim::auth::response_valid(key, challenge, wrong_version));
  EXPECT_FALSE(fssim::auth::response_valid(fssim::auth::derive_key("other"), challenge, response));

  auto answer = fssim::auth::make_answer(key, response, 2000);
  EXPECT_EQ(answer[0], 1u);
  EXPECT_EQ(answer[8], 0x11111111u);
  EXPECT_EQ(answer[9], 0x22222222u);
  auto expected = fssim::auth::sign(key, 0x11111111, 0x22222222);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer[4 + i], expected[i]);
  EXPECT_NE(fssim::auth::make_answer(key, response, 2000, true), answer);
}

}  // namespace
