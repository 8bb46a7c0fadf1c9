// The per-address record of peer answers, under one lock.
#include "common/talmo_peer_contacts.h"

#include <chrono>
#include <map>
#include <mutex>

#include "platform/clock.h"

namespace talmo::contacts {

namespace {

std::mutex g_mutex;
std::map<std::string, Contact> g_contacts;

double now_seconds() { return std::chrono::duration<double>(platform::clock().now().time_since_epoch()).count(); }

void keep_latest(std::optional<double>& kept, const std::optional<double>& other) {
  if (other && (!kept || *other > *kept)) kept = other;
}

}  // namespace

void note(const std::string& address, bool answered) {
  if (address.empty()) return;
  const double now = now_seconds();
  std::lock_guard guard(g_mutex);
  Contact& c = g_contacts[address];
  (answered ? c.last_answer : c.last_silence) = now;
}

Contact contact_of(const std::vector<std::string>& addresses) {
  Contact out;
  std::lock_guard guard(g_mutex);
  for (const std::string& address : addresses) {
    auto it = g_contacts.find(address);
    if (it == g_contacts.end()) continue;
    keep_latest(out.last_answer, it->second.last_answer);
    keep_latest(out.last_silence, it->second.last_silence);
  }
  return out;
}

void clear() {
  std::lock_guard guard(g_mutex);
  g_contacts.clear();
}

}  // namespace talmo::contacts
