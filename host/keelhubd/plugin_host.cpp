// Loading plug-in bundles and calling them under their locks.
#include "plugin_host.h"

#include <dirent.h>
#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>

#include "../lib/fs_util.h"
#include "keelhub/ModuleManager.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"
#include "platform/run_loop.h"

namespace keelhubd {

// --- loading ---------------------------------------------------------------------

namespace {

// A plug-in's optional yes/no answer about a request: no when it has no such
// entry, no instance, or the entry throws.
bool asks_yes(int (*entry)(void*, const plist::Value*), const Plugin& p, const plist::Value& request) {
  // Tested first because the entry is optional and the instance is null until create_instances has
  // run.
  if (entry == nullptr || p.instance == nullptr) return false;
  try {
    return entry(p.instance, &request) != 0;
  } catch (...) {
    return false;
  }
}

// The name becomes part of the library path and of the context file's path, so a slash must not
// get through. Refusing a leading dot also rules out "." and "..".
bool valid_plugin_name(const std::string& name) {
  if (name.empty() || name.size() > 128 || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
  });
}

// The host's side of an idle call.
struct CallState {
  int lock_fd = -1;  // the plug-ins only pass its address back
  keelhub::Context context;
};

}  // namespace

// Works in two passes, first collecting names and then opening libraries. No principal object is
// made here; create_instances does that later. A missing directory is logged and leaves the list
// of plug-ins empty.
void PluginHost::load_all(const std::string& bundles_directory) {
  std::vector<std::string> names;
  if (DIR* dir = opendir(bundles_directory.c_str())) {
    while (dirent* e = readdir(dir)) {
      std::string entry = e->d_name;
      const std::string suffix = ".bundle";
      // The size must be greater than the suffix's, so an entry called just ".bundle" is passed
      // over. "disk.bundle" gives the name "disk" and later the library "disk.bundle/disk.so".
      if (entry.size() > suffix.size() && entry.compare(entry.size() - suffix.size(), suffix.size(), suffix) == 0) {
        names.push_back(entry.substr(0, entry.size() - suffix.size()));
      }
    }
    closedir(dir);
  } else {
    platform::log_line("keelhubd: no bundle directory " + bundles_directory);
  }
  // readdir promises no order; sorting makes the order of loading, and of the later loops over the
  // plug-ins, the same at each start.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!valid_plugin_name(name)) {
      platform::log_line("keelhubd: skipped bundle with unusable name '" + name + "'");
      continue;
    }
    const std::string bundle = bundles_directory + "/" + name + ".bundle";
    const std::string library = bundle + "/" + name + ".so";
    // RTLD_NOW makes a library with unresolved functions fail here, where it can be skipped, and
    // not in the middle of a call. RTLD_LOCAL keeps the plug-ins' symbols, which share the same
    // names, from being used to resolve those of libraries loaded later.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* why = dlerror();
      platform::log_line("keelhubd: cannot load " + library + ": " + (why ? why : "unknown error"));
      continue;
    }
    auto create = reinterpret_cast<keelhub_plugin_create_fn>(dlsym(handle, "keelhub_plugin_create"));
    auto input = reinterpret_cast<keelhub_plugin_process_input_fn>(dlsym(handle, "keelhub_plugin_process_input"));
    auto args = reinterpret_cast<keelhub_plugin_process_args_fn>(dlsym(handle, "keelhub_plugin_process_args"));
    auto brief = reinterpret_cast<keelhub_plugin_request_is_brief_fn>(dlsym(handle, "keelhub_plugin_request_is_brief"));
    auto stop = reinterpret_cast<keelhub_plugin_stop_fn>(dlsym(handle, "keelhub_plugin_stop"));
    auto open = reinterpret_cast<keelhub_plugin_request_is_open_fn>(dlsym(handle, "keelhub_plugin_request_is_open"));
    // Only these three are required. The other entries may be null, and their users test for that
    // before calling.
    if (!create || !input || !args) {
      platform::log_line("keelhubd: " + library + " lacks the plug-in entry points; not loaded");
      dlclose(handle);
      continue;
    }
    auto p = std::make_unique<Plugin>();
    p->name = name;
    p->bundle_path = bundle;
    p->handle = handle;
    p->process_input = input;
    p->process_args = args;
    p->create = create;
    p->request_is_brief = brief;
    p->stop = stop;
    p->commands = reinterpret_cast<keelhub_plugin_commands_fn>(dlsym(handle, "keelhub_plugin_commands"));
    p->request_is_open = open;

    std::string reason;
    const std::string saved = context_path(name);
    struct stat st {};
    // A plug-in without a saved file is normal and is not logged. An unreadable file or one that
    // holds no dictionary is logged, and the plug-in starts with the empty dictionary of its
    // initialiser.
    if (stat(saved.c_str(), &st) == 0) {
      auto restored = plist::read_file(saved, &reason);
      if (restored && restored->is_dictionary()) {
        p->context = std::move(*restored);
      } else {
        platform::log_line("keelhubd: ignored the saved context of " + name + ": " +
                           (restored ? std::string("not a dictionary") : reason));
      }
    }
    platform::log_line("keelhubd: loaded " + name);
    plugins_.push_back(std::move(p));
  }
}

// A plug-in whose start throws is dropped from the list and the others still start. The iterator
// moves forward only on success, since erase already returns the next element.
void PluginHost::create_instances() {
  for (auto it = plugins_.begin(); it != plugins_.end();) {
    Plugin& p = **it;
    try {
      p.instance = p.create();
      // Registered under the plug-in's name, this callback is how keys stored during a request
      // reach store_from_request. It holds a reference to the Plugin, which stays put when the
      // vector shifts its unique_ptrs.
      ModuleManager::defaultManager().registerModule(
          p.name, [this, &p](const plist::Value& keys) { store_from_request(p, keys); });
      // A plug-in that automounts volumes starts one pass once it exists.
      if (auto automount =
              reinterpret_cast<keelhub_attempt_volume_automounts_fn>(dlsym(p.handle, "attempt_volume_automounts"))) {
        automount();
      }
      ++it;
    } catch (const std::exception& e) {
      platform::log_line("keelhubd: " + p.name + " failed to start: " + e.what());
      it = plugins_.erase(it);
    } catch (...) {
      platform::log_line("keelhubd: " + p.name + " failed to start");
      it = plugins_.erase(it);
    }
  }
}

// Returns null for an unknown name. The host keeps ownership of the object.
Plugin* PluginHost::find(const std::string& name) {
  for (auto& p : plugins_) {
    if (p->name == name) return p.get();
  }
  return nullptr;
}

// --- request calls ---------------------------------------------------------------

RequestCall::RequestCall(Plugin& p, std::string user, bool unprivileged, std::string peer, bool anonymous)
    : plugin_(p) {
  context_.user = std::move(user);
  context_.unprivileged_session = unprivileged;
  context_.anonymous = anonymous;
  context_.peer_address = std::move(peer);
  // Released exactly once, whichever comes first: the plug-in's
  // set_and_unlock_context or the end of the call.
  context_.unlock = [this] {
    if (!released_.exchange(true)) plugin_.lock.release();
  };
  // The module manager is given the address of lock_fd_ as the key of this call, and the
  // destructor ends the call with the same address. The object must therefore stay where it was
  // built, which the deleted copy operations ensure.
  ModuleManager::defaultManager().beginCall(plugin_.name, &lock_fd_, &context_);
}

RequestCall::~RequestCall() { ModuleManager::defaultManager().endCall(&lock_fd_); }

// Does not take the plug-in's lock itself: the caller must hold it already, and it is given up by
// the time this returns. The object serves one call, because released_ is not set back.
CallOutcome RequestCall::run(const plist::Value& request) {
  CallOutcome out;
  try {
    out.replied = plugin_.process_input(plugin_.instance, &request, &context_, &lock_fd_, &out.reply) != 0;
  } catch (const std::exception& e) {
    // The plug-in may have written part of a reply before it threw; starting afresh keeps that
    // part from being sent with the failure.
    out = CallOutcome{};
    out.failure = e.what();
  } catch (...) {
    out = CallOutcome{};
    out.failure = "unknown exception";
  }
  // Skipped when the plug-in has already unlocked. Releasing again could free the lock while
  // another request holds it.
  if (!released_.load()) context_.unlock();
  return out;
}

bool PluginHost::is_brief(const Plugin& p, const plist::Value& request) {
  return asks_yes(p.request_is_brief, p, request);
}

// A plug-in whose entry throws or fills in something other than an array is left out, and the
// remaining tables are still returned.
plist::Dictionary PluginHost::command_tables() const {
  plist::Dictionary tables;
  for (const auto& p : plugins_) {
    if (!p->commands) continue;
    plist::Value table;
    try {
      p->commands(&table);
    } catch (...) {
      continue;
    }
    if (table.is_array()) tables.set(p->name, std::move(table));
  }
  return tables;
}

bool PluginHost::is_open(const Plugin& p, const plist::Value& request) {
  return asks_yes(p.request_is_open, p, request);
}

int PluginHost::call_idle(Plugin& p) {
  // Merged first so that the idle call sees what requests have stored since the last one.
  merge_stored(p);
  CallState call;
  call.context.dictionary = &p.context;
  // Each idle call gets its number as the third argument, starting at "0". The count goes up
  // before the call, so a call that throws uses up its number too.
  const std::string number = std::to_string(p.idle_calls++);
  const char* argv[] = {"keelhubd", "idle", number.c_str(), nullptr};
  ModuleManager::defaultManager().beginCall(p.name, &call.lock_fd, &call.context);
  int status = 0;
  try {
    status = p.process_args(p.instance, 3, argv, &call.context, &call.lock_fd);
  } catch (const std::exception& e) {
    platform::log_line("keelhubd: idle call " + number + " of " + p.name + " failed: " + e.what());
    status = -1;
  } catch (...) {
    platform::log_line("keelhubd: idle call " + number + " of " + p.name + " failed");
    status = -1;
  }
  // Reached after an exception as well, since both handlers above fall through to it. The call's
  // record points to locals of this function and must not outlive them.
  ModuleManager::defaultManager().endCall(&call.lock_fd);
  save_context_if_dirty(p);
  return status;
}

// Called from request threads, so it does not touch the context. It leaves the keys under the
// mutex and posts the merge to the main loop; of two values stored for one key before the merge,
// the later one stays.
void PluginHost::store_from_request(Plugin& p, const plist::Value& keys) {
  if (!keys.is_dictionary()) return;
  {
    std::lock_guard<std::mutex> guard(p.stored_mutex);
    for (const auto& [k, v] : *keys.dict_if()) p.stored.set(k, v);
  }
  platform::main_run_loop().post([this, &p] {
    merge_stored(p);
    save_context_if_dirty(p);
  });
}

void PluginHost::merge_stored(Plugin& p) {
  plist::Dictionary keys;
  {
    std::lock_guard<std::mutex> guard(p.stored_mutex);
    // Swapping keeps the mutex held for a moment only, and the keys are set after it is free. An
    // idle call may have taken them before the posted merge runs, which then finds nothing and
    // returns.
    std::swap(keys, p.stored);
  }
  if (keys.empty()) return;
  if (!p.context.is_dictionary()) p.context = plist::Dictionary{};
  for (auto& [k, v] : keys) p.context.dict_if()->set(std::move(k), std::move(v));
}

std::string PluginHost::context_path(const std::string& plugin) {
  return platform::system_path("/var/keelhubd/contexts/" + plugin + ".plist");
}

void PluginHost::save_context_if_dirty(Plugin& p) {
  plist::Value* dirty = p.context.get("contextDirty");
  // Merging keys does not set the flag by itself. They reach the disk once "contextDirty" is true,
  // whether a request stored it or the plug-in set it in its context.
  if (!plist::truth_of(dirty)) return;
  std::string reason;
  const std::string path = context_path(p.name);
  if (!keelhub::fs::make_directories(platform::system_path("/var/keelhubd/contexts"), 0700)) {
    platform::log_line("keelhubd: cannot make the context directory for " + p.name);
    return;
  }
  // The flag says the dictionary changed since the last save; it is cleared
  // in the saved copy and in memory once the file is written.
  plist::Value copy = p.context;
  // The copy is written with the flag cleared so that a restored context does not start out as
  // changed. If the write fails, the flag in memory stays true and the next save tries again.
  copy.dict_if()->set("contextDirty", false);
  if (plist::write_file(path, copy, 077, &reason)) {
    *dirty = false;
  } else {
    platform::log_line("keelhubd: cannot save the context of " + p.name + ": " + reason);
  }
}

// Stored keys are merged before each stop, so the plug-in sees them in its context. Nothing is
// written here: changes made by a stop reach the disk through save_all_contexts, which has to run
// afterwards.
void PluginHost::stop_all() {
  for (auto& p : plugins_) {
    if (!p->stop || !p->instance) continue;
    merge_stored(*p);
    keelhub::Context context;
    context.dictionary = &p->context;
    try {
      p->stop(p->instance, &context);
    } catch (...) {
      platform::log_line("keelhubd: the stop of " + p->name + " failed");
    }
  }
}

void PluginHost::save_all_contexts() {
  for (auto& p : plugins_) {
    // Merged once more for plug-ins that stop_all passed over and for keys stored since.
    merge_stored(*p);
    save_context_if_dirty(*p);
  }
}

}  // namespace keelhubd
