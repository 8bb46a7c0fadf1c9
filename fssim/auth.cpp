// Shared-secret key, signature and the server's challenge exchange.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "fssim/auth.h"

#include <openssl/md5.h>
#include <sys/stat.h>

#include <cctype>
#include <cstring>
#include <fstream>

namespace fssim::auth {

// Turns a secret's text into a key, signs two seeds with it, and builds and checks the blocks of
// the challenge exchange. The text from read_secret goes through derive_key; sign then serves both
// response_valid, over the server's own seeds, and make_answer, over the client's. Nothing is kept
// between calls, so the caller must hold the challenge block until the response arrives.
Key derive_key(std::string_view secret) {
  Key key{};
  std::size_t end = secret.find_first_of("\r\n");
  if (end != std::string_view::npos) secret = secret.substr(0, end);
  if (secret.size() > 64) secret = secret.substr(0, 64);
  for (std::size_t i = 0; i < secret.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(secret[i]);
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // An 'a' (97) at position 20 adds 97 << 5 = 3104 to word 4. Other characters add nothing but
    // still use up their position.
    if (alnum) key[i % 16] += std::uint32_t{c} << (i / 4);
  }
  return key;
}

Signature sign(const Key& key, std::uint32_t seed1, std::uint32_t seed2) {
  unsigned char bytes[64];
  for (std::size_t i = 0; i < key.size(); ++i) {
    for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<unsigned char>(key[i] >> (8 * b));
  }
  MD5_CTX ctx;
  MD5_Init(&ctx);
  // The seeds must go in after MD5_Init, which sets the chaining values, and before the first
  // MD5_Update, which uses them.
  ctx.A ^= seed1;
  ctx.B ^= seed2;
  ctx.C ^= seed2;
  ctx.D ^= seed1;
  MD5_Update(&ctx, bytes, sizeof bytes);
  unsigned char digest[16];
  MD5_Final(digest, &ctx);
  Signature s{};
  for (std::size_t i = 0; i < 4; ++i) {
    s[i] = std::uint32_t{digest[4 * i]} | (std::uint32_t{digest[4 * i + 1]} << 8) |
           (std::uint32_t{digest[4 * i + 2]} << 16) | (std::uint32_t{digest[4 * i + 3]} << 24);
  }
  return s;
}

std::optional<std::string> read_secret(const std::string& path, std::string* reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (reason) *reason = "cannot examine " + path + ": " + std::strerror(errno);
    return std::nullopt;
  }
  // Checked before opening, since opening a FIFO without a writer would block.
  if (!S_ISREG(st.st_mode)) {
    if (reason) *reason = path + " is not a regular file";
    return std::nullopt;
  }
  std::ifstream in(path);
  std::string line;
  // An empty file has no first line and ends here too.
  if (!in || !std::getline(in, line)) {
    if (reason) *reason = "cannot read " + path;
    return std::nullopt;
  }
  return line;
}

Block make_challenge(std::uint32_t now, std::uint32_t seed1, std::uint32_t seed2) {
  Block b{};
  b[0] = 1;
  b[1] = now;
  b[2] = seed1;
  b[3] = seed2;
  return b;
}

bool response_valid(const Key& key, const Block& challenge, const Block& response) {
  if (response[0] != 1 || response[8] != challenge[2] || response[9] != challenge[3]) return false;
  Signature expected = sign(key, challenge[2], challenge[3]);
  for (std::size_t i = 0; i < 4; ++i) {
    if (response[4 + i] != expected[i]) return false;
  }
  return true;
}

Block make_answer(const Key& key, const Block& response, std::uint32_t now, bool corrupt_signature) {
  Block b{};
  b[0] = 1;
  b[1] = now;
  Signature s = sign(key, response[2], response[3]);
  for (std::size_t i = 0; i < 4; ++i) b[4 + i] = s[i];
  // One changed word spoils the signature while the echoed seeds still match.
  if (corrupt_signature) b[4] ^= 0x5A5A5A5A;
  b[8] = response[2];
  b[9] = response[3];
  return b;
}

}  // namespace fssim::auth
