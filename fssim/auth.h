// The port mapper's shared-secret authentication: the key derived from the
// secret file, the signature over two seeds, and the server's side of the
// 40-byte challenge exchange. Pure functions; the connection code in
// portmapper.cpp moves the blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fssim/wire.h"

namespace fssim::auth {

using Key = std::array<std::uint32_t, 16>;
using Signature = std::array<std::uint32_t, 4>;

// The key of a secret text: its first line, at most 64 characters; each
// letter or digit at position i adds (c << (i / 4)) to word i % 16.
Key derive_key(std::string_view secret);

// MD5 over the key's 64 bytes (little-endian words) with the chaining values
// first combined with the seeds: A ^= seed1, B ^= seed2, C ^= seed2, D ^= seed1.
Signature sign(const Key& key, std::uint32_t seed1, std::uint32_t seed2);

// The secret file's text for key derivation; none when the file is missing,
// not a regular file or unreadable.
std::optional<std::string> read_secret(const std::string& path, std::string* reason = nullptr);

// Server side. The challenge: version 1, the time, two fresh seeds.
Block make_challenge(std::uint32_t now, std::uint32_t seed1, std::uint32_t seed2);
// Whether the client's block answers our challenge: version 1, our seeds
// in words 8 and 9, their signature in words 4 to 7.
bool response_valid(const Key& key, const Block& challenge, const Block& response);
// Our answer to the client's own challenge (its words 2 and 3).
Block make_answer(const Key& key, const Block& response, std::uint32_t now, bool corrupt_signature = false);

}  // namespace fssim::auth
