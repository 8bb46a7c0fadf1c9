// The membership challenge: answered by "proveMembership", asked through
// MemberConnection.
#include "talmofss/talmofss_membership.h"

#include <algorithm>

#include "common/talmo_logging.h"
#include "common/talmo_membership_proof.h"
#include "common/talmo_peer_contacts.h"
#include "common/vorn_paths.h"
#include "keelhub/KeelHubDaemonSession.h"
#include "keelhub/certificate_identity.h"
#include "keelhub/libkeelhubcommon.h"
#include "talmofss/talmofss_handlers.h"
#include "talmofss/talmofss_sharedsecret.h"

using plist::Dictionary;
using plist::Value;

namespace talmofss {
namespace {

// Shows that two computers hold the same shared secret without sending it, and reads a peer's
// properties only after that. The asking side opens a connection, sends a fresh nonce with both
// addresses, and checks the returned proof against its own copy of the secret and the certificate
// fingerprint its connection saw. The answering side checks the addresses and makes the proof over
// its own served certificate. Both sides must fill the challenge with identical values, or the
// proofs differ. An empty secret counts as none.
std::optional<std::string> local_secret() {
  std::optional<std::string> secret = read_shared_secret(vorn::config_file(".auth_secret"));
  if (secret && secret->empty()) return std::nullopt;
  return secret;
}

// Loopback addresses count as own without a lookup; other addresses must be in the host's current
// list.
bool is_own_address(const std::string& address) {
  if (address.rfind("127.", 0) == 0) return true;
  const std::vector<std::string> own = get_host_ips();
  return std::find(own.begin(), own.end(), address) != own.end();
}

// The reason goes to the log only; the asker gets the same error whatever the check that failed.
std::optional<std::string> refuse(const char* fn, const char* why) {
  NError("%s: Refusing a membership challenge: %s", fn, why);
  return std::string(kMembershipRefused);
}

}  // namespace

// Checks the request's form first, then the addresses, and reads the secret and certificate only
// when those hold. Each failure returns before the reply is touched, so it stays null.
std::optional<std::string> answer_membership_challenge(const Value& request, Value* reply, keelhub::Context* context) {
  constexpr const char* fn = "answer_membership_challenge";
  talmo::MembershipChallenge challenge;
  challenge.nonce = request.string_at(talmo::kMembershipNonceKey);
  challenge.asker_address = request.string_at(talmo::kMembershipAskerKey);
  challenge.answerer_address = request.string_at(talmo::kMembershipAnswererKey);
  if (!talmo::is_membership_nonce(challenge.nonce)) return refuse(fn, "the nonce is not 64 hex digits");
  if (!is_ipv4_address(challenge.asker_address) || !is_ipv4_address(challenge.answerer_address))
    return refuse(fn, "an address is not a dotted IPv4 address");
  // Compared only when the context names a peer address; a call without a context goes on to the
  // next check.
  if (context && !context->peer_address.empty() && context->peer_address != challenge.asker_address)
    return refuse(fn, "the asker's address is not the one the request came from");
  if (!is_own_address(challenge.answerer_address)) return refuse(fn, "the answerer's address is not this computer's");
  const std::optional<std::string> secret = local_secret();
  if (!secret) return refuse(fn, "no auth_secret");
  const std::optional<std::string> fingerprint = serving_certificate_fingerprint();
  if (!fingerprint) return refuse(fn, "the served certificate cannot be read");
  // Taken from this computer's certificate, not from the request. The asker fills the same field
  // from its connection, so the two challenges agree only if both mean one certificate.
  challenge.answerer_fingerprint = *fingerprint;
  const std::optional<std::string> proof = talmo::membership_proof(*secret, challenge);
  if (!proof) return refuse(fn, "no proof could be made");
  NLog("%s: Answered the challenge of %@", fn, challenge.asker_address);
  *reply = Dictionary{{talmo::kMembershipProofKey, *proof}};
  return std::nullopt;
}

MemberConnection::MemberConnection(std::string address, std::string session_id)
    : address_(std::move(address)), session_id_(std::move(session_id)) {}

// The session is still null when open() was never called or turned the address down.
MemberConnection::~MemberConnection() {
  if (session_) session_->deinit();
}

// Connects on first use and returns at once when already open. After a failure opened_ stays
// false, so a later call tries again, and reason_ tells what went wrong.
bool MemberConnection::open() {
  if (opened_) return true;
  if (!is_ipv4_address(address_)) {
    reason_ = "not a dotted IPv4 address";
    return false;
  }
  session_ = std::make_unique<KeelHubDaemonSession>();
  session_->setService("keelhub_talmofss");
  session_->setPort("311");
  session_->setProtocol("https");
  session_->setHost(address_);
  session_->setUseTimeoutForTransactions(true);
  session_->setConnectTimeout(kMemberConnectTimeout);
  session_->setTransactionTimeout(kMemberRequestTimeout);
  // A caller without a session ID connects anonymously, which is enough for "proveMembership", a
  // command open to every caller.
  if (session_id_.empty()) {
    session_->setAnonymous(true);
  } else {
    session_->_setSessionID(session_id_);
  }
  // The service, host, timeouts and identity set above have to be in place before this call; its
  // outcome is read from the status, where 1 means success.
  session_->authenticateInSyncMode();
  if (session_->status() != 1) {
    reason_ = session_->failureReason().value_or("AUTHENTICATION_FAILED");
    return false;
  }
  opened_ = true;
  return true;
}

// Empty until open() has created a session, or when the session knows no local address.
std::string MemberConnection::local_address() const {
  return session_ ? session_->localAddress().value_or("") : std::string();
}

std::string MemberConnection::certificate() const { return certificate_; }

// Opens the connection if needed. None means no reply arrived; a reply that carries an "error" is
// still returned, and the caller has to look for it.
std::optional<Value> MemberConnection::request(const Value& request) {
  if (!open()) return std::nullopt;
  std::optional<Value> reply = session_->sendSyncRequest(request);
  if (!reply) reason_ = session_->failureReason().value_or("no reply");
  return reply;
}

// The secret and the nonce are obtained first, so a computer that could not check an answer makes
// no connection at all.
bool MemberConnection::prove() {
  const std::optional<std::string> secret = local_secret();
  if (!secret) {
    reason_ = "no auth_secret here to check the answer with";
    return false;
  }
  const std::optional<std::string> nonce = talmo::new_membership_nonce();
  if (!nonce) {
    reason_ = "no random nonce";
    return false;
  }
  if (!open()) return false;
  talmo::MembershipChallenge challenge;
  challenge.nonce = *nonce;
  // Known only once the connection is open. It must be the address the peer sees, since the peer
  // compares it with the one the request came from.
  challenge.asker_address = session_->localAddress().value_or("");
  challenge.answerer_address = address_;
  const std::optional<Value> reply = request(Dictionary{{"command", talmo::kProveMembershipCommand},
                                                        {talmo::kMembershipNonceKey, challenge.nonce},
                                                        {talmo::kMembershipAskerKey, challenge.asker_address},
                                                        {talmo::kMembershipAnswererKey, challenge.answerer_address}});
  if (!reply) return false;
  // The certificate is the one this connection showed and its pin accepted;
  // a reconnection checks the same pin.
  challenge.answerer_fingerprint = session_->peerCertificateFingerprint().value_or("");
  const std::string proof = reply->string_at(talmo::kMembershipProofKey);
  // Covers a refusal as well as a reply without the key; the peer's error text, if there is one,
  // ends up in the reason.
  if (proof.empty()) {
    reason_ = "no proof: " + reply->string_at("error", "no answer");
    return false;
  }
  if (!talmo::membership_proof_matches(*secret, challenge, proof)) {
    reason_ = "the proof does not match this SAN's secret";
    return false;
  }
  // Set only after the proof matched, so certificate() gives the fingerprint of a member that has
  // proven itself.
  certificate_ = challenge.answerer_fingerprint;
  return true;
}

// Proves the peer and then asks for its properties through the same connection object. On failure
// it returns none and writes the reason to why, which may be null.
std::optional<ProvenMember> read_proven_member(const std::string& address, const std::string& session_id,
                                               std::string* why) {
  MemberConnection peer(address, session_id);
  if (!peer.prove()) {
    if (why) *why = peer.reason();
    return std::nullopt;
  }
  std::optional<Value> reply = peer.request(Dictionary{{"command", "getLocalProperties"}});
  const Value* properties = reply ? reply->get("properties") : nullptr;
  if (!properties || !properties->is_dictionary()) {
    // Two cases: a reply without a properties dictionary, or no reply, where request() has already
    // recorded the reason.
    if (why) *why = reply ? std::string("no properties in the reply") : peer.reason();
    return std::nullopt;
  }
  // Its daemon answered, as a discovery read would have recorded.
  talmo::contacts::note(address, true);
  return ProvenMember{*properties, peer.certificate()};
}

// For callers that need no certificate; the proof is still required, and failures are reported
// through why in the same way.
std::optional<Value> read_proven_member_properties(const std::string& address, const std::string& session_id,
                                                   std::string* why) {
  std::optional<ProvenMember> proven = read_proven_member(address, session_id, why);
  if (!proven) return std::nullopt;
  return std::move(proven->properties);
}

namespace {
const Registration<std::optional<std::string>(const Value&, Value*, keelhub::Context*)> registered_prove_membership(
    &Handlers::prove_membership, answer_membership_challenge);
}  // namespace

}  // namespace talmofss
