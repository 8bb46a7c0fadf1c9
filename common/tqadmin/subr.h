// Support routines of the admin client library: the file system root,
// name resolution with the local address table, reverse lookups, the
// shared-secret authentication of port mapper connections, and the library's
// own system log lines.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string>

namespace tqadmin {

// KZFSROOT when set, else /Library/Filesystems/Vorn under the system root.
std::string fs_root();
// <fs root>/config/.auth_secret
std::string secret_file_path();

// --- system log ----------------------------------------------------------------

// The library's own lines (priorities of <syslog.h>); they carry no "vorn:"
// prefix. Replaceable for tests; nullptr restores syslog.
using LogSink = void (*)(int priority, const char* line);
void set_log_sink(LogSink sink);
void library_log(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

// A failed internal invariant (a mutex that cannot be taken): one alert line
// "<prefix>: TQADMIN LIBRARY ASSERT failed "<expr>" file <unit>, line <n>",
// then the process ends.
[[noreturn]] void assert_failed(const char* expression, const char* unit, int line);
#define TQADMIN_ASSERT(expr, unit)                                \
  do {                                                            \
    if (!(expr)) ::tqadmin::assert_failed(#expr, unit, __LINE__); \
  } while (0)

// --- addresses -----------------------------------------------------------------

inline constexpr int kMaxLocalAddresses = 10;

// One IPv4 address (network order) for hostName, or false with errno EAGAIN
// (temporary failure), ENOENT (does not resolve) or EINVAL. "localhost..."
// needs no lookup; a name that resolves to 127.0.0.1 stands for this
// computer's first interface address; this computer's own host name falls
// back to that address when it does not resolve.
bool GetHostByName(const char* hostName, in_addr_t* address);
// Whether address is one of this computer's interface addresses.
bool IsLocalHost(in_addr_t address);
// The local address table (interfaces "lo*" and "dummy*" left out), up to
// ten addresses, the rest zero. Returns the number of addresses.
int enumerate_ip_addrs(in_addr_t addresses[kMaxLocalAddresses]);

// --- authentication ------------------------------------------------------------

inline constexpr std::size_t kAuthBlockSize = 40;

struct AuthBlock {
  std::uint32_t word[10] = {};
};
void encode_auth_block(const AuthBlock& block, std::uint8_t* bytes);
AuthBlock decode_auth_block(const std::uint8_t* bytes);

// The sixteen key words of a secret line (at most 64 characters are used).
void auth_key_from_line(const char* line, std::uint32_t key[16]);
// MD5 of the key with the chaining values seeded by the two seeds.
void auth_signature(const std::uint32_t key[16], std::uint32_t seed1, std::uint32_t seed2, std::uint32_t signature[4]);
// Makes the next signature read the secret file again.
void auth_forget_key();
// Signs with the key of the secret file; false when it cannot be read.
bool auth_sign(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t signature[4]);

// Type 19 then the challenge exchange; 0 when authenticated (or no
// authentication is needed), -1 otherwise.
int send_pm_auth(int sock);
int client_authenticate(int sock);

// Writes and reads exactly n bytes (restarting after partial transfers and
// EINTR): true, or false with errno set (ECONNRESET when the peer closed).
bool write_all(int sock, const void* data, std::size_t n);
bool read_all(int sock, void* data, std::size_t n);

// Formats into a caller's error text buffer (TQADMIN_ERROR_TEXT_SIZE bytes);
// nothing when the buffer is null.
__attribute__((format(printf, 2, 3))) void set_text(char* errorText, const char* format, ...);

}  // namespace tqadmin
