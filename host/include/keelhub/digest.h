// Hexadecimal text of bytes and SHA-256 digests, as the host library, its
// daemon and the plug-ins write them (session file names, certificate
// fingerprints, settings versions, membership proofs).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace keelhub {

// Two lower-case hexadecimal digits per byte.
std::string hex_lower(const unsigned char* bytes, std::size_t size);
// SHA-256 of text as 64 lower-case hexadecimal digits; "" when it could not
// be computed.
std::string sha256_hex(std::string_view text);

}  // namespace keelhub
