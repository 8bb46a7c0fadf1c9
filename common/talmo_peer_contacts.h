// What this process learned of its peers' host daemons when it last talked
// to them: per address, when one last answered and when one last did not.
// Written where a peer call ends (proxy calls, discovery's reads, the
// session refresh); read for the /metrics gauges. Nothing here contacts a
// peer. Times are platform::clock() seconds; the record lives in memory, as
// long as the process.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace talmo::contacts {

// A call to address ended: answered is true when the peer's daemon answered
// (with a reply or a refusal), false when it could not be reached or gave
// nothing.
void note(const std::string& address, bool answered);

struct Contact {
  std::optional<double> last_answer;   // seconds since 1970
  std::optional<double> last_silence;  // the last call that got no answer
};
// The latest of each over the addresses of one computer.
Contact contact_of(const std::vector<std::string>& addresses);

// Forgets everything (tests).
void clear();

}  // namespace talmo::contacts
