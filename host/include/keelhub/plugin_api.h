// The C entry points every plug-in bundle exports. keelhubd loads
// <root>/usr/share/keelhubd/bundles/<name>.bundle/<name>.so with dlopen and
// resolves these symbols. Values cross as C++ objects: host and bundles are
// built together with one compiler and share one platform library.
#pragma once

#include "keelhub/context.h"
#include "platform/plist/value.h"

extern "C" {

// Creates the principal object (class set-up, then instance set-up). Called
// once, on the host's main thread, after the main run loop exists.
void* keelhub_plugin_create();

// Request entry. Returns 1 and fills *reply when there is a reply, 0 for no
// reply (the host then answers "UNEXPECTED_COMMAND").
int keelhub_plugin_process_input(void* instance, const plist::Value* request, keelhub::Context* context, int* lock_fd,
                                 plist::Value* reply);

// Idle entry: argv is {"keelhubd", "idle", "<n>"}; returns the idle status.
int keelhub_plugin_process_args(void* instance, int argc, const char* const* argv, keelhub::Context* context,
                                int* lock_fd);

// Optional: nonzero when the plug-in answers this request at once, from
// memory or a small local file, without waiting on another process, tool or
// computer and without keeping its lock for long. The host may then make the
// call on a network thread instead of a worker. Called on any thread, without
// the plug-in's lock, while request and idle calls run.
int keelhub_plugin_request_is_brief(void* instance, const plist::Value* request);

// Optional: the host stops. Called once, on the main thread, after the last
// idle call and before the contexts are saved; the plug-in ends the work it
// runs in the background and may store its results into the context
// dictionary (the one idle calls get).
void keelhub_plugin_stop(void* instance, keelhub::Context* context);

// Optional: nonzero when the plug-in serves this request to a caller that
// sent no credentials at all (the request carried the header
// X-Keelhub-Anonymous over HTTPS). Such a call has an empty user and
// Context::anonymous set. Without this entry, or when it answers 0, the
// request is refused as one without credentials. Called on any thread,
// without the plug-in's lock.
int keelhub_plugin_request_is_open(void* instance, const plist::Value* request);

// Optional, for consoles (keelhubctl commands): the plug-in's command table,
// an array of {"command": name, "keys": {key: "string"|"number"|"array"|
// "dictionary"}} naming the keys each command requires. Needs no instance.
void keelhub_plugin_commands(plist::Value* out);
}

// Optional entry: starts a pass that mounts the volumes this computer
// automounts, on a thread of the plug-in's own, and returns at once. The
// host calls it once, after creating the principal object.
//   void attempt_volume_automounts();
using keelhub_attempt_volume_automounts_fn = void (*)();

using keelhub_plugin_create_fn = void* (*)();
using keelhub_plugin_process_input_fn = int (*)(void*, const plist::Value*, keelhub::Context*, int*, plist::Value*);
using keelhub_plugin_commands_fn = void (*)(plist::Value*);
using keelhub_plugin_request_is_brief_fn = int (*)(void*, const plist::Value*);
using keelhub_plugin_request_is_open_fn = int (*)(void*, const plist::Value*);
using keelhub_plugin_process_args_fn = int (*)(void*, int, const char* const*, keelhub::Context*, int*);
using keelhub_plugin_stop_fn = void (*)(void*, keelhub::Context*);
