// The SAN's shared secret: 64 letters and digits that the file system's
// daemons and the admin client use to authenticate each other. Every
// computer holds it in the same owner-only file; its value is never logged.
#pragma once

#include <optional>
#include <string>

inline constexpr std::size_t kSharedSecretLength = 64;

// A new secret drawn from the random device, or none when it cannot be
// opened or read to the end. `device` is replaceable for tests.
std::optional<std::string> generate_shared_secret(const char* device = "/dev/random");

// 64 letters and digits (A-Z, a-z, 0-9), as generate_shared_secret makes.
bool is_shared_secret_text(const std::string& text);

// The file's whole text, or none.
std::optional<std::string> read_shared_secret(const std::string& path);

// Replaces the file atomically with mode 0600; the process's file-creation
// mask is left as it was.
bool write_shared_secret(const std::string& path, const std::string& secret);
