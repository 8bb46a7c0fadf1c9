// The membership proof: the HMAC over nonce, both addresses and the
// answerer's certificate, and the "proveMembership" answer of this plug-in
// with a real certificate and secret in a root of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "common/talmo_logging.h"
#include "common/talmo_membership_proof.h"
#include "keelhub/certificate_identity.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/log_sink.h"
#include "talmofss/talmofss_membership.h"
#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

namespace {

using plist::Dictionary;
using plist::Value;
using talmo::MembershipChallenge;

// Tests the membership proof from both ends: as a function of a secret and a challenge, with fixed
// inputs, and as the answer given to a request. The first group changes one input at a time and
// expects the proof to fail or not to be made. The second needs a certificate made by the openssl
// tool and a secret file in a temporary root, and registers that certificate as the one being
// served, which has to be undone after each test. The answer is verified with the same matching
// function that the first group tests.
const std::string kSecret(64, 'S');
const std::string kNonce = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kFingerprint = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// The fields are the nonce, the asker's address, the answerer's address and the fingerprint of the
// answerer's certificate, in that order. The tables below build their variants in the same order.
MembershipChallenge challenge() { return {kNonce, "10.77.0.3", "10.77.0.1", kFingerprint}; }

// HMAC-SHA-256 of the four fields, one a line, as any HMAC implementation
// computes it (here: the openssl tool).
TEST(MembershipProof, IsTheHmacOfNonceAddressesAndFingerprint) {
  // printf '%s\n%s\n%s\n%s' <nonce> 10.77.0.3 10.77.0.1 <fp> | openssl dgst -sha256 -hmac <64 S>
  EXPECT_EQ(talmo::membership_proof(kSecret, challenge()),
            std::optional<std::string>("5b809971bd56d3e5a78fcbda38b799b707d804ff4d183288039279c7679b9f20"));
}

// Each row departs from the good challenge in one respect. The swapped addresses show that
// position counts as well as content, so a proof made for one direction does not serve for the
// other.
TEST(MembershipProof, AProofHoldsOnlyForItsOwnChallengeAndSecret) {
  const std::string proof = *talmo::membership_proof(kSecret, challenge());
  EXPECT_TRUE(talmo::membership_proof_matches(kSecret, challenge(), proof));
  const struct {
    const char* what;
    std::string secret;
    MembershipChallenge challenge;
  } others[] = {
      {"another secret", std::string(63, 'S') + "T", challenge()},
      {"another nonce", kSecret, {std::string(63, '0') + "1", "10.77.0.3", "10.77.0.1", kFingerprint}},
      {"another asker", kSecret, {kNonce, "10.77.0.4", "10.77.0.1", kFingerprint}},
      {"another answerer", kSecret, {kNonce, "10.77.0.3", "10.77.0.9", kFingerprint}},
      {"addresses swapped", kSecret, {kNonce, "10.77.0.1", "10.77.0.3", kFingerprint}},
      {"a relay's certificate", kSecret, {kNonce, "10.77.0.3", "10.77.0.1", std::string(63, 'f') + "e"}},
  };
  for (const auto& o : others) {
    EXPECT_FALSE(talmo::membership_proof_matches(o.secret, o.challenge, proof)) << o.what;
    EXPECT_NE(talmo::membership_proof(o.secret, o.challenge), proof) << o.what;
  }
  // A correct beginning is not enough: the first 63 of the 64 characters must fail, and so must an
  // empty proof.
  EXPECT_FALSE(talmo::membership_proof_matches(kSecret, challenge(), proof.substr(0, 63)));
  EXPECT_FALSE(talmo::membership_proof_matches(kSecret, challenge(), ""));
}

// The fields are joined by newlines before hashing, so an address holding a newline could move the
// borders between them. The upper-case fingerprint is refused because the hash covers the text
// itself, and another spelling of the same bytes would give another proof.
TEST(MembershipProof, MalformedFieldsGiveNoProof) {
  const struct {
    const char* what;
    std::string secret;
    MembershipChallenge challenge;
  } cases[] = {
      {"no secret", "", challenge()},
      {"short nonce", kSecret, {kNonce.substr(2), "10.77.0.3", "10.77.0.1", kFingerprint}},
      {"nonce not hex", kSecret, {std::string(64, 'g'), "10.77.0.3", "10.77.0.1", kFingerprint}},
      {"asker a path", kSecret, {kNonce, "../../etc", "10.77.0.1", kFingerprint}},
      {"answerer a host name", kSecret, {kNonce, "10.77.0.3", "mdc1", kFingerprint}},
      {"newline in an address", kSecret, {kNonce, "10.77.0.3\n10.77.0.1", "10.77.0.1", kFingerprint}},
      {"fingerprint not lower-case hex", kSecret, {kNonce, "10.77.0.3", "10.77.0.1", std::string(64, 'F')}},
  };
  for (const auto& c : cases) EXPECT_FALSE(talmo::membership_proof(c.secret, c.challenge)) << c.what;
}

TEST(MembershipProof, NoncesAreFreshHex) {
  const std::optional<std::string> a = talmo::new_membership_nonce();
  const std::optional<std::string> b = talmo::new_membership_nonce();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(talmo::is_membership_nonce(*a));
  EXPECT_NE(*a, *b);
}

// The answering side in a root with a served certificate and a secret.
class MembershipAnswer : public ::testing::Test {
 protected:
  // Prepares the root in steps that depend on each other: directories first, then the log, the
  // certificate and the secret. The log goes into the root so that a test can search it for the
  // secret afterwards.
  void SetUp() override {
    std::filesystem::create_directories(root_.path() + "/var/keelhubd");
    std::filesystem::create_directories(root_.path() + "/Library/Filesystems/Vorn/config");
    std::ofstream(root_.path() + "/var/keelhubd/enable_vorn_logging");
    talmo::logging::reset_for_tests();
    platform::set_log_file(root_.path() + "/log");
    const std::string cert = root_.path() + "/var/keelhubd/keelhubd.crt";
    const std::string command =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj "
        "/CN=answerer -keyout '" +
        root_.path() + "/var/keelhubd/keelhubd.key' -out '" + cert + "' >/dev/null 2>&1";
    // Skipping returns from SetUp at once, so no certificate is registered and no secret written,
    // and the test body does not run. TearDown still does, and has to cope with that.
    if (std::system(command.c_str()) != 0) GTEST_SKIP() << "no openssl tool to make a certificate";
    set_serving_certificate(cert);
    std::ofstream(root_.path() + "/Library/Filesystems/Vorn/config/.auth_secret") << kSecret;
  }
  // Both settings reach beyond the fixture object and point into its root. They are cleared here,
  // before root_ is destroyed, so that the next test does not inherit paths into it.
  void TearDown() override {
    set_serving_certificate("");
    platform::set_log_file("");
  }
  TempRoot root_;
};

TEST_F(MembershipAnswer, AnswersWithTheProofForItsOwnCertificate) {
  keelhub::Context context;
  // Has to equal the "askerAddress" of the request, or the challenge is refused. The answerer is
  // given as the loopback address, which belongs to whatever machine runs the test.
  context.peer_address = "10.77.0.3";
  Value reply;
  const Value request = Dictionary{{"command", "proveMembership"},
                                   {"nonce", kNonce},
                                   {"askerAddress", "10.77.0.3"},
                                   {"answererAddress", "127.0.0.1"}};
  // An empty result means success. A refusal comes back as a string.
  ASSERT_EQ(talmofss::answer_membership_challenge(request, &reply, &context), std::nullopt);
  // Worked out from the certificate file and not taken from the reply, so the match shows that the
  // answer was bound to the certificate registered in SetUp.
  const std::string fingerprint = certificate_file_fingerprint(root_.path() + "/var/keelhubd/keelhubd.crt");
  ASSERT_EQ(fingerprint.size(), 64u);
  EXPECT_TRUE(talmo::membership_proof_matches(kSecret, {kNonce, "10.77.0.3", "127.0.0.1", fingerprint},
                                              reply.string_at("proof")));
  // The reply holds the proof and nothing else.
  EXPECT_EQ(reply.dict_if()->size(), 1u);
  EXPECT_EQ(test_support::read_text(root_.path() + "/log").find(kSecret), std::string::npos) << "the secret was logged";
}

TEST_F(MembershipAnswer, RefusesChallengesItCannotAnswerForThisConnection) {
  const struct {
    const char* what;
    std::string nonce;
    std::string asker;
    std::string answerer;
    std::string seen_from;  // the request's peer address
    bool secret;
  } cases[] = {
      {"nonce too short", kNonce.substr(1), "10.77.0.3", "127.0.0.1", "10.77.0.3", true},
      {"asker not where the request came from", kNonce, "10.77.0.4", "127.0.0.1", "10.77.0.3", true},
      {"asker a path", kNonce, "../../etc/passwd", "127.0.0.1", "", true},
      {"answerer another computer", kNonce, "10.77.0.3", "192.0.2.200", "10.77.0.3", true},
      {"no shared secret here", kNonce, "10.77.0.3", "127.0.0.1", "10.77.0.3", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string secret_path = root_.path() + "/Library/Filesystems/Vorn/config/.auth_secret";
    // SetUp has already written a secret. Removing it first and writing it back only where the row
    // asks for one keeps the rows independent of their order, and leaves the last one truly
    // without a secret.
    std::filesystem::remove(secret_path);
    if (c.secret) std::ofstream(secret_path) << kSecret;
    keelhub::Context context;
    context.peer_address = c.seen_from;
    Value reply;
    const Value request = Dictionary{{"nonce", c.nonce}, {"askerAddress", c.asker}, {"answererAddress", c.answerer}};
    // Each cause gives the same refusal text, so the reply does not tell the asker which check
    // failed.
    EXPECT_EQ(talmofss::answer_membership_challenge(request, &reply, &context),
              std::optional<std::string>(talmofss::kMembershipRefused));
    // The refusal must also leave no proof behind in the reply, as a caller could read that
    // without looking at the returned error.
    EXPECT_EQ(reply.get("proof"), nullptr);
  }
}

}  // namespace
