/*
 * Hashes text with OpenSSL's SHA-256 and spells the raw bytes as lowercase hex, two digits per
 * byte, high half first.
 */
#include "keelhub/digest.h"

#include <openssl/evp.h>

namespace keelhub {

std::string hex_lower(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return out;
}

std::string sha256_hex(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A failed digest gives an empty string, which a successful one never does.
  if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1) return {};
  return hex_lower(digest, length);
}

}  // namespace keelhub
