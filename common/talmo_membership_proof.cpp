// HMAC-SHA-256 membership proofs over OpenSSL.
#include "common/talmo_membership_proof.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "keelhub/digest.h"
#include "keelhub/libkeelhubcommon.h"

namespace talmo {
namespace {

bool hex_digits(const std::string& text, std::size_t size, bool lower_only) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [lower_only](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (!lower_only && c >= 'A' && c <= 'F');
         });
}

}  // namespace

std::optional<std::string> new_membership_nonce() {
  std::array<unsigned char, 32> raw{};
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) return std::nullopt;
  return keelhub::hex_lower(raw.data(), raw.size());
}

bool is_membership_nonce(const std::string& text) { return hex_digits(text, 64, false); }

bool is_certificate_fingerprint(const std::string& text) { return hex_digits(text, 64, true); }

std::optional<std::string> membership_proof(const std::string& secret, const MembershipChallenge& challenge) {
  if (secret.empty() || !is_membership_nonce(challenge.nonce) || !is_ipv4_address(challenge.asker_address) ||
      !is_ipv4_address(challenge.answerer_address) || !is_certificate_fingerprint(challenge.answerer_fingerprint)) {
    return std::nullopt;
  }
  const std::string message = challenge.nonce + "\n" + challenge.asker_address + "\n" + challenge.answerer_address +
                              "\n" + challenge.answerer_fingerprint;
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac.data(), &size)) {
    return std::nullopt;
  }
  return keelhub::hex_lower(mac.data(), size);
}

bool membership_proof_matches(const std::string& secret, const MembershipChallenge& challenge,
                              const std::string& answer) {
  const std::optional<std::string> expected = membership_proof(secret, challenge);
  if (!expected || answer.size() != expected->size()) return false;
  return CRYPTO_memcmp(expected->data(), answer.data(), expected->size()) == 0;
}

}  // namespace talmo
