// System paths. Every absolute path the system names (configuration
// directory, /var/run, /var/keelhubd, ...) lives under one root: the setting
// KEELHUB_ROOT, default "/". Tests and simulated computers get roots of their
// own; a real installation uses "/".
#pragma once

#include <string>
#include <string_view>

namespace platform {

// The root directory, without a trailing slash ("" stands for "/").
std::string root();
// Overrides KEELHUB_ROOT for this process (keelhubd --root, tests).
void set_root(std::string root);
// `absolute` resolved under the root: system_path("/var/run/x") is
// "<root>/var/run/x". A relative path is returned unchanged.
std::string system_path(std::string_view absolute);

}  // namespace platform
