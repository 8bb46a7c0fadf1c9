// The shared-secret key and signature against reference words, and the
// server's side of the challenge exchange.
#include "fssim/auth.h"

#include <gtest/gtest.h>

#include "tests/vectors/auth_signature_vectors.h"

namespace {

// Checks key derivation and signing against stored reference words, then plays the client by hand
// against the server's functions. A challenge carries the server's two seeds, the response must
// sign and repeat them, and the answer signs the client's own seeds in return. All blocks are
// handled as arrays of 32-bit words.
const auto& kVectors = test_vectors::kAuthSignatures;

TEST(SharedKey, KeyAndSignatureWordsMatchTheReference) {
  for (const auto& v : kVectors) {
    auto key = fssim::auth::derive_key(v.secret);
    EXPECT_EQ(key, v.key) << v.secret;
    EXPECT_EQ(fssim::auth::sign(key, v.seed1, v.seed2), v.signature) << v.secret;
  }
}

TEST(SharedKey, OnlyTheFirstLineAndSixtyFourCharactersCount) {
  // This relies on vector 1 already filling the 64 characters; with a shorter secret the added
  // letters would change the key.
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
  // Words 2 and 3 are the client's own seeds, which the server has to sign; words 8 and 9 repeat
  // the server's.
  response[2] = 0x11111111;
  response[3] = 0x22222222;
  for (int i = 0; i < 4; ++i) response[4 + i] = kVectors[0].signature[i];
  response[8] = kVectors[0].seed1;
  response[9] = kVectors[0].seed2;
  EXPECT_TRUE(fssim::auth::response_valid(key, challenge, response));

  // Each variant spoils one thing in a response known to be accepted, so the refusal can come from
  // that change alone.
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
  // The answer has the same layout as the response: the client's seeds return in words 8 and 9,
  // their signature in words 4 to 7.
  EXPECT_EQ(answer[8], 0x11111111u);
  EXPECT_EQ(answer[9], 0x22222222u);
  auto expected = fssim::auth::sign(key, 0x11111111, 0x22222222);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(answer[4 + i], expected[i]);
  // The extra flag must yield a block that differs from the proper answer.
  EXPECT_NE(fssim::auth::make_answer(key, response, 2000, true), answer);
}

}  // namespace
