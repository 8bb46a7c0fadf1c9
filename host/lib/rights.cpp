// Who is calling and what they may do: the request's user, group membership
// from NSS and the users file, and the release of the host's per-plug-in
// lock (directly or through the module manager).
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <tuple>
#include <utility>
#include <vector>

#include "keelhub/ModuleManager.h"
#include "keelhub/libkeelhubcommon.h"
#include "keelhub/nss_lookup.h"
#include "keelhub/users_file.h"
#include "platform/clock.h"

namespace {

std::optional<gid_t> group_id(const std::string& group) {
  keelhub::NssBuffer buf;
  struct group g {};
  struct group* out = nullptr;
  const int rc =
      buf.call([&](char* data, std::size_t size) { return getgrnam_r(group.c_str(), &g, data, size, &out); });
  if (rc != 0 || !out) return std::nullopt;
  return out->gr_gid;
}

bool nss_member(const std::string& user, const std::string& group) {
  auto gid = group_id(group);
  if (!gid) return false;
  keelhub::NssBuffer buf;
  struct passwd pw {};
  struct passwd* out = nullptr;
  const int rc =
      buf.call([&](char* data, std::size_t size) { return getpwnam_r(user.c_str(), &pw, data, size, &out); });
  if (rc != 0 || !out) return false;
  auto groups = keelhub::group_ids_of_user(user.c_str(), out->pw_gid);
  return groups && std::find(groups->begin(), groups->end(), *gid) != groups->end();
}

// Every request of the plug-ins asks whether its user administers, most of
// them while holding their plug-in's lock: reading and parsing the users
// file and asking NSS (which reads /etc/passwd and /etc/group, or a
// directory service) each time was most of that locked stretch.
//
// The users file's groups are kept while the file is the one read (path,
// device, inode, size, modification and change times) and for at most a
// second: file times are only as fine as the kernel's tick, so two writes of
// the same size within one could look alike. NSS answers are kept for a
// second, which bounds how long a change of the system's groups goes unseen.
constexpr auto kUsersFileReuse = std::chrono::seconds(1);
constexpr auto kNssReuse = std::chrono::seconds(1);

using FileIdentity = std::tuple<std::string, dev_t, ino_t, off_t, long, long, long, long>;

FileIdentity identity_of(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return {path, 0, 0, -1, 0, 0, 0, 0};
  return {path,
          st.st_dev,
          st.st_ino,
          st.st_size,
          st.st_mtim.tv_sec,
          st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec,
          st.st_ctim.tv_nsec};
}

struct UsersFileGroups {
  std::mutex mutex;
  bool read = false;
  FileIdentity file;
  std::chrono::steady_clock::time_point at;
  std::map<std::string, std::vector<std::string>, std::less<>> groups;  // by user
};

bool in_users_file_group(const std::string& user, const std::string& group) {
  const std::string path = keelhub::users::users_file_path();
  FileIdentity file = identity_of(path);
  const auto now = platform::clock().steady_now();
  static UsersFileGroups kept;
  std::lock_guard<std::mutex> guard(kept.mutex);
  if (!kept.read || kept.file != file || now < kept.at || now - kept.at >= kUsersFileReuse) {
    kept.groups.clear();
    for (auto& u : keelhub::users::read_users(path)) kept.groups.emplace(u.name, std::move(u.groups));
    kept.read = true;
    kept.file = std::move(file);
    kept.at = now;
  }
  auto it = kept.groups.find(user);
  return it != kept.groups.end() && std::find(it->second.begin(), it->second.end(), group) != it->second.end();
}

struct NssAnswer {
  bool member = false;
  std::chrono::steady_clock::time_point at;
};

struct NssCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, NssAnswer> answers;
};

NssCache& nss_cache() {
  static NssCache cache;
  return cache;
}

bool nss_member_recently(const std::string& user, const std::string& group) {
  const auto now = platform::clock().steady_now();
  NssCache& cache = nss_cache();
  auto key = std::make_pair(user, group);
  {
    std::lock_guard<std::mutex> guard(cache.mutex);
    auto it = cache.answers.find(key);
    if (it != cache.answers.end() && now >= it->second.at && now - it->second.at < kNssReuse) {
      return it->second.member;
    }
  }
  // Asked outside the cache's lock: NSS may be slow, and other users need not wait.
  const bool member = nss_member(user, group);
  std::lock_guard<std::mutex> guard(cache.mutex);
  if (cache.answers.size() >= 1024) cache.answers.clear();
  cache.answers[std::move(key)] = NssAnswer{member, now};
  return member;
}

std::mutex g_admin_group_mutex;
std::string g_admin_group = "admin";

}  // namespace

void set_administrators_group(const std::string& group) {
  std::lock_guard lock(g_admin_group_mutex);
  g_admin_group = group.empty() ? "admin" : group;
}

std::string administrators_group() {
  std::lock_guard lock(g_admin_group_mutex);
  return g_admin_group;
}

std::string do_get_user(keelhub::Context* context, void*, void*) { return context ? context->user : std::string(); }

bool does_user_belong_to_group(const std::string& user, const std::string& asked) {
  // "nobody" is the identity of unprivileged sessions: never a member.
  if (user.empty() || asked.empty() || user == "nobody") return false;
  const std::string group = asked == "admin" ? administrators_group() : asked;
  return in_users_file_group(user, group) || nss_member_recently(user, group);
}

int set_and_unlock_context(int* /*lock_fd*/, keelhub::Context** context) {
  if (!context || !*context) return 0;
  keelhub::Context* c = *context;
  if (!c->unlocked) {
    // Set before the callback, so a repeated or nested call does not unlock twice.
    c->unlocked = true;
    if (c->unlock) c->unlock();
  }
  return 0;
}

// --- ModuleManager -----------------------------------------------------------

ModuleManager& ModuleManager::defaultManager() {
  static ModuleManager manager;
  return manager;
}

ModuleManager::CallShard& ModuleManager::shard_of(int* lock_fd) {
  // The references are ints in the host's call records: the low bits say little.
  return call_shards_[(reinterpret_cast<std::uintptr_t>(lock_fd) >> 4) % kCallShards];
}

int ModuleManager::setAndUnlockContext(const plist::Value& context, const std::string& module, int* lock_fd) {
  keelhub::Context* call_context = nullptr;
  {
    CallShard& shard = shard_of(lock_fd);
    std::lock_guard<std::mutex> guard(shard.mutex);
    auto call = shard.calls.find(lock_fd);
    if (call == shard.calls.end() || call->second.module != module) return -1;
    call_context = call->second.context;
  }
  StoreKeys store;
  {
    std::lock_guard<std::mutex> guard(modules_mutex_);
    auto m = modules_.find(module);
    if (m != modules_.end()) store = m->second;
  }
  // Keys are stored only while this call still holds the lock.
  if (call_context->unlocked) return -1;
  if (store && context.is_dictionary()) store(context);
  set_and_unlock_context(lock_fd, &call_context);
  return 0;
}

void ModuleManager::registerModule(const std::string& module, StoreKeys store) {
  std::lock_guard<std::mutex> guard(modules_mutex_);
  modules_[module] = std::move(store);
}

void ModuleManager::beginCall(const std::string& module, int* lock_fd, keelhub::Context* context) {
  CallShard& shard = shard_of(lock_fd);
  std::lock_guard<std::mutex> guard(shard.mutex);
  shard.calls[lock_fd] = Call{module, context};
}

void ModuleManager::endCall(int* lock_fd) {
  CallShard& shard = shard_of(lock_fd);
  std::lock_guard<std::mutex> guard(shard.mutex);
  shard.calls.erase(lock_fd);
}
