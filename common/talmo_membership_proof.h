// The answer that proves a computer belongs to the SAN: every member holds
// the same shared secret (/Library/Filesystems/Vorn/config/.auth_secret),
// which never travels. An asker sends a fresh nonce; the answerer returns
//
//   HMAC-SHA-256(secret, nonce "\n" asker address "\n" answerer address "\n"
//                answerer's certificate fingerprint)
//
// as 64 lower-case hex digits. The addresses are those of the HTTPS
// connection (dotted IPv4), the fingerprint the SHA-256 of the certificate
// the answerer serves there, which the asker checked against its pin. An
// answer computed by a member for another connection, address or
// certificate proves nothing, so a stranger can neither replay nor relay one.
#pragma once

#include <optional>
#include <string>

namespace talmo {

// "proveMembership" and its keys, as peers speak them.
inline constexpr const char* kProveMembershipCommand = "proveMembership";
inline constexpr const char* kMembershipNonceKey = "nonce";
inline constexpr const char* kMembershipAskerKey = "askerAddress";
inline constexpr const char* kMembershipAnswererKey = "answererAddress";
inline constexpr const char* kMembershipProofKey = "proof";

struct MembershipChallenge {
  std::string nonce;
  std::string asker_address;
  std::string answerer_address;
  std::string answerer_fingerprint;
};

// 32 bytes from the system's random source as 64 lower-case hex digits;
// none when the source fails.
std::optional<std::string> new_membership_nonce();
// 64 hex digits (either case), as new_membership_nonce makes.
bool is_membership_nonce(const std::string& text);
// 64 lower-case hex digits, as a SHA-256 fingerprint is written.
bool is_certificate_fingerprint(const std::string& text);

// The proof for challenge keyed by secret; none when secret is empty or a
// field is malformed (addresses must be dotted IPv4).
std::optional<std::string> membership_proof(const std::string& secret, const MembershipChallenge& challenge);
// Whether answer is the proof for challenge under secret, compared in
// constant time.
bool membership_proof_matches(const std::string& secret, const MembershipChallenge& challenge,
                              const std::string& answer);

}  // namespace talmo
