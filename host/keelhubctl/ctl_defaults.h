// Where keelhubctl's defaults come from besides the command line: the
// environment (KEELHUB_HOST, KEELHUB_USER, KEELHUB_PORT) over the config
// file ($XDG_CONFIG_HOME/keelhubctl/config, default ~/.config/keelhubctl/config:
// "key = value" lines for host, user, port and http; "#" starts a comment).
// And a password asked on the terminal without echo.
#pragma once

#include <map>
#include <optional>
#include <string>

namespace keelhubctl {

std::string default_config_file();

// The settings of a config file's text; *bad names the first line that is
// not "key = value" with a known key.
std::map<std::string, std::string> parse_config(const std::string& text, std::string* bad);

// Config file, then the environment over it; *problem names a bad file.
std::map<std::string, std::string> defaults(std::string* problem);

// Reads a password from the controlling terminal with echo off, after the
// prompt; none when there is no terminal or reading fails.
std::optional<std::string> ask_password(const std::string& prompt);

}  // namespace keelhubctl
