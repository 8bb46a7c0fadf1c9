// A stand-in for the SAN plug-in of a peer computer, loaded by a real
// keelhubd: "getLocalProperties" answers {"properties": <root>/peer_properties.plist},
// "setLocalProperties" answers {"status": 0, "properties": what it was sent};
// each request is kept in <root>/last_request.plist.
#include "keelhub/plugin_api.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

extern "C" {

void* keelhub_plugin_create() {
  static int instance = 0;
  return &instance;
}

int keelhub_plugin_process_input(void*, const plist::Value* request, keelhub::Context*, int*, plist::Value* reply) {
  plist::write_file(platform::system_path("/last_request.plist"), *request, 022);
  const plist::Value* command = request->get("command");
  const std::string name = command && command->is_string() ? *command->string_if() : "";
  if (name == "getLocalProperties") {
    auto properties = plist::read_file(platform::system_path("/peer_properties.plist"));
    if (!properties) return 0;
    *reply = plist::Dictionary{{"properties", *properties}};
    return 1;
  }
  if (name == "setLocalProperties") {
    const plist::Value* properties = request->get("properties");
    plist::Dictionary d{{"status", 0}};
    if (properties) d.set("properties", *properties);
    *reply = std::move(d);
    return 1;
  }
  return 0;
}

int keelhub_plugin_process_args(void*, int, const char* const*, keelhub::Context*, int*) { return 0; }
}
