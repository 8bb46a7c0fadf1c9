// The host's login sessions. A session is a file under
// /var/keelhubd/sessions/ (directory and files owner-only) holding the user
// name (and "unprivileged" for "nobody@..." sessions). A user session's file
// is named by the SHA-256 of its ID, so the directory never holds a user's
// ID; an unprivileged session's file is named by the ID itself, which is
// public and which the SAN plug-in touches by name. A session is valid while
// its file's modification time is within the timeout; each use renews it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace keelhub::sessions {

struct Session {
  std::string user;
  bool unprivileged = false;
  std::uint64_t file_id = 0;  // the file's inode: the same while its contents are
};

inline constexpr std::chrono::seconds kDefaultTimeout{7200};

std::string sessions_directory();

// Opens a session for user; returns its ID ("" when the file could not be
// written). User sessions are 43 characters of base64url (256 random bits);
// unprivileged ones read "nobody@<token>".
std::string create_session(const std::string& user, bool unprivileged = false);

// The session of id when its file is recent; renews it when touch is set.
std::optional<Session> lookup_session(const std::string& id, std::chrono::seconds timeout = kDefaultTimeout,
                                      bool touch = true);

// The file_id of id's session when its file is recent (renewed as by
// lookup_session), without reading it: a reader that kept what the file
// said under that file_id may use it.
std::optional<std::uint64_t> live_session_file(const std::string& id, std::chrono::seconds timeout = kDefaultTimeout,
                                               bool touch = true);

// Ends a session. False when there was none.
bool remove_session(const std::string& id);

// Removes session files older than the timeout; returns how many.
int remove_expired_sessions(std::chrono::seconds timeout = kDefaultTimeout);

// What a host log line may show of an ID: its last four characters.
std::string redact(const std::string& id);

// Random base64url text of `bytes` random bytes.
std::string random_token(size_t bytes);

}  // namespace keelhub::sessions
