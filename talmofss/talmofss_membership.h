// Membership of the SAN, proven between two computers over HTTPS with the
// shared secret that every member holds and none sends (the proof itself is
// described in common/talmo_membership_proof.h).
//
// Answering: the command "proveMembership" {"nonce", "askerAddress",
// "answererAddress"} replies {"proof": 64 hex digits}. Any caller may ask,
// a "nobody" session included, since the reply reveals nothing but the
// proof for that connection. It is refused ("MEMBERSHIP_CHALLENGE_REFUSED")
// when the nonce is not 64 hex digits, an address is not dotted IPv4, the
// asker's address is not the one the request came from, the answerer's
// is not one of this computer's, or this computer holds no secret or cannot
// read the certificate it serves.
//
// Asking: MemberConnection speaks to a peer's SAN plug-in on port 311 with
// the peer's certificate pinned for its address, within bounded times, and
// proves the peer a member before anything it says is used.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "keelhub/context.h"
#include "platform/plist/value.h"

class KeelHubDaemonSession;

namespace talmofss {

inline constexpr const char* kMembershipRefused = "MEMBERSHIP_CHALLENGE_REFUSED";

// Each step of an exchange with a peer (the connection with TLS, then each
// request) ends within these, so a peer that accepts and never answers
// costs at most the connection time plus one request time per request.
inline constexpr std::chrono::seconds kMemberConnectTimeout{5};
inline constexpr std::chrono::seconds kMemberRequestTimeout{10};

// The "proveMembership" handler.
std::optional<std::string> answer_membership_challenge(const plist::Value& request, plist::Value* reply,
                                                       keelhub::Context* context);

class MemberConnection {
 public:
  // To the SAN plug-in at address (dotted IPv4), authenticated with
  // session_id (an unprivileged "nobody@" one suffices for the proof), or
  // with none when session_id is empty: then only the open commands
  // (proveMembership, registerMember) are served.
  MemberConnection(std::string address, std::string session_id);
  ~MemberConnection();
  MemberConnection(const MemberConnection&) = delete;
  MemberConnection& operator=(const MemberConnection&) = delete;

  // Sends a fresh challenge and checks the answer with this computer's
  // secret against the certificate that this connection pinned. False with
  // reason() when the peer could not be reached, refused, or answered
  // wrongly, or this computer holds no secret.
  bool prove();
  // A request over the same connection (its certificate checked against the
  // same pin); none with reason().
  std::optional<plist::Value> request(const plist::Value& request);
  const std::string& reason() const { return reason_; }
  // The address this side connects from ("" before a connection), and the
  // fingerprint of the certificate the peer proved itself under ("" before
  // prove() succeeded).
  std::string local_address() const;
  std::string certificate() const;

 private:
  bool open();

  std::string address_;
  std::string session_id_;
  std::unique_ptr<KeelHubDaemonSession> session_;
  bool opened_ = false;
  std::string reason_;
  std::string certificate_;  // of the connection that proved the peer
};

// What a peer showed when it proved itself a member: its properties, and
// the fingerprint of the certificate of that connection.
struct ProvenMember {
  plist::Value properties;
  std::string certificate;
};
std::optional<ProvenMember> read_proven_member(const std::string& address, const std::string& session_id,
                                               std::string* why);

// A secret-holding peer's properties, read only after it proved itself a
// member on the same connection; none with why when it did not.
std::optional<plist::Value> read_proven_member_properties(const std::string& address, const std::string& session_id,
                                                          std::string* why);

}  // namespace talmofss
