// Reference words of the port mapper authentication, computed independently
// from the key and signature rules: the sixteen key words before hashing and
// the four signature words in the order they are sent. Both sides of the
// exchange (the admin client and the simulated port mapper) are checked
// against these.
#pragma once

#include <array>
#include <cstdint>

namespace test_vectors {

struct AuthSignature {
  const char* secret;
  std::uint32_t seed1, seed2;
  std::array<std::uint32_t, 16> key;
  std::array<std::uint32_t, 4> signature;
};

inline constexpr AuthSignature kAuthSignatures[] = {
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

}  // namespace test_vectors
