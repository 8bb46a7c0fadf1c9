// Digests of texts, for telling versions of a content apart.
#pragma once

#include <string>
#include <string_view>

namespace talmo {

// SHA-256 of text as 64 lower-case hexadecimal digits; "" when it could not
// be computed.
std::string sha256_hex(std::string_view text);

}  // namespace talmo
