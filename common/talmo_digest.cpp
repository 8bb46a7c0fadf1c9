/*
 * Hashes the text with OpenSSL's one-shot EVP_Digest and writes each byte of the result as two
 * digits, high half first, so byte 0xaf becomes "af".
 */
#include "common/talmo_digest.h"

#include <openssl/evp.h>

namespace talmo {

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(static_cast<std::size_t>(length) * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace talmo
