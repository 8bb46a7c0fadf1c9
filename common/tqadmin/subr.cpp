// Support routines of the admin client library: file system root, the
// library's log lines, name resolution and the local address table, reverse
// lookups, and the shared-secret authentication of port mapper connections.
//
// Authentication (client side of a port mapper connection):
//
//   send type 19 ──status 2──> done (no authentication needed)
//        │ status 0            other status ──> refused
//        v
//   read the port mapper's 40-byte challenge, sign its seeds (words 2, 3)
//   into words 4-7, echo the seeds in words 8, 9, put our own challenge in
//   words 0-3, send ──> read the answer: version 1, our seeds echoed and
//   signed with the same key, else refused.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "common/tqadmin/subr.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <mutex>
#include <netdb.h>
#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/tqadminlib.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace tqadmin {

// Gives the admin client library its paths, log lines, address lookups, authentication and
// whole-buffer socket transfers. The log sink is atomic, the local address table sits under
// g_table_mutex and the cached key under g_key_mutex; helpers ending in _locked expect the
// matching lock to be held. GetHostByName empties the table, while the other address functions
// fill it only when it is empty. send_pm_auth opens the authentication dialogue and hands the
// socket to client_authenticate, which signs through auth_sign. That call loads the key at first
// use and keeps it until auth_forget_key.
std::string fs_root() {
  const char* root = std::getenv("KZFSROOT");
  if (root != nullptr && *root != '\0') return root;
  return platform::system_path("/Library/Filesystems/Vorn");
}

std::string secret_file_path() { return fs_root() + "/config/.auth_secret"; }

// --- system log -------------------------------------------------------------------

namespace {

// The line goes through "%s" because it is already formatted: a percent sign in a path or host
// name must not be read as a conversion.
void syslog_sink(int priority, const char* line) { ::syslog(LOG_USER | priority, "%s", line); }

std::atomic<LogSink> g_log_sink{syslog_sink};

}  // namespace

// A null sink is replaced here, so the stored pointer is never null and library_log can call it
// without a check.
void set_log_sink(LogSink sink) { g_log_sink.store(sink != nullptr ? sink : syslog_sink); }

void library_log(int priority, const char* format, ...) {
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  g_log_sink.load()(priority, line);
}

// Ends in abort, so no destructors run and held locks are not released; nothing after a failed
// TQADMIN_ASSERT executes.
void assert_failed(const char* expression, const char* unit, int line) {
  library_log(LOG_ALERT, "%s: %s %s\"%s\" file %s, line %d\n", "", "TQADMIN LIBRARY", "ASSERT failed ", expression,
              unit, line);
  std::abort();
}

// --- addresses -----------------------------------------------------------------------

namespace {

in_addr_t loopback() { return htonl(INADDR_LOOPBACK); }

// The local address table. The library's callers serialise resolution with
// the TQAdmin class lock, but connections are opened from threads that do
// not hold it, so the table keeps a lock of its own.
std::mutex g_table_mutex;
in_addr_t g_table[kMaxLocalAddresses];
// Number of valid entries at the front of g_table; 0 means the table has to be read again before
// use.
int g_table_count = 0;

void empty_table_locked() {
  std::memset(g_table, 0, sizeof g_table);
  g_table_count = 0;
}

// Only ENOMEM is retried: ten tries with nine one-second sleeps between them. Other errors return
// at once and leave the table empty, which fill_table_locked then covers with the loopback
// address.
void read_interfaces_locked() {
  ifaddrs* list = nullptr;
  for (int attempt = 0;; ++attempt) {
    if (::getifaddrs(&list) == 0) break;
    if (errno != ENOMEM || attempt >= 9) return;
    platform::clock().sleep_for(std::chrono::seconds(1));
  }
  for (ifaddrs* entry = list; entry != nullptr && g_table_count < kMaxLocalAddresses; entry = entry->ifa_next) {
    // getifaddrs lists an interface once per address family, and the address pointer may be null,
    // so it is tested before the family is read.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_INET) continue;
    if (std::strncmp(entry->ifa_name, "lo", 2) == 0 || std::strncmp(entry->ifa_name, "dummy", 5) == 0) continue;
    g_table[g_table_count++] = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
  }
  ::freeifaddrs(list);
}

void fill_table_locked() {
  // A filled table is kept as it is; a change of interfaces is seen only after GetHostByName has
  // emptied it.
  if (g_table_count > 0) return;
  read_interfaces_locked();
  // With loopback the only interface up, this computer is still 127.0.0.1:
  // its own port mapper stays reachable there.
  if (g_table_count == 0) g_table[g_table_count++] = loopback();
}

// Reduces getaddrinfo's own codes to the errno values promised by GetHostByName. EAI_NODATA is not
// defined on every platform, hence the conditional case.
int errno_of_lookup(int rc) {
  switch (rc) {
    case EAI_AGAIN: return EAGAIN;
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_FAIL: return ENOENT;
    default: return EINVAL;
  }
}

}  // namespace

bool GetHostByName(const char* hostName, in_addr_t* address) {
  std::lock_guard guard(g_table_mutex);
  // Each resolution drops the old table, so the addresses are read afresh. This happens before the
  // early returns too; IsLocalHost or enumerate_ip_addrs then refills it.
  empty_table_locked();
  if (hostName == nullptr || *hostName == '\0') {
    errno = EINVAL;
    return false;
  }
  if (::strncasecmp(hostName, "localhost", 9) == 0) {
    *address = loopback();
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  int rc = ::getaddrinfo(hostName, nullptr, &hints, &result);
  // The failure is saved now because reading the interfaces and the host name below can change
  // errno before it is reported.
  int lookup_errno = rc == 0 ? 0 : errno_of_lookup(rc);
  in_addr_t found = 0;
  if (rc == 0) {
    found = reinterpret_cast<const sockaddr_in*>(result->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(result);
  }
  fill_table_locked();
  if (rc == 0) {
    if (found == loopback()) {
      if (g_table_count == 0) {
        errno = ENOENT;
        return false;
      }
      found = g_table[0];
    }
    *address = found;
    return true;
  }
  char own[256] = {};
  if (::gethostname(own, sizeof own - 1) == 0 && std::strcmp(own, hostName) == 0 && g_table_count > 0) {
    *address = g_table[0];
    return true;
  }
  errno = lookup_errno;
  return false;
}

bool IsLocalHost(in_addr_t address) {
  std::lock_guard guard(g_table_mutex);
  fill_table_locked();
  for (int i = 0; i < g_table_count; ++i) {
    if (g_table[i] == address) return true;
  }
  return false;
}

int enumerate_ip_addrs(in_addr_t addresses[kMaxLocalAddresses]) {
  std::lock_guard guard(g_table_mutex);
  fill_table_locked();
  // Copies all kMaxLocalAddresses entries whatever the count is, so the caller's array must have
  // the full size.
  std::memcpy(addresses, g_table, sizeof g_table);
  return g_table_count;
}

// --- authentication ------------------------------------------------------------------

void encode_auth_block(const AuthBlock& block, std::uint8_t* bytes) {
  for (std::size_t i = 0; i < 10; ++i) put_be32(bytes + 4 * i, block.word[i]);
}

AuthBlock decode_auth_block(const std::uint8_t* bytes) {
  AuthBlock block;
  for (std::size_t i = 0; i < 10; ++i) block.word[i] = get_be32(bytes + 4 * i);
  return block;
}

// Character i is added to word i % 16, shifted left by i / 4. With 'A' (65) at positions 0 and 16,
// word 0 gets 65 + (65 << 4) = 1105. Characters other than letters and digits, such as the newline
// left by fgets, add nothing but still use up their position.
void auth_key_from_line(const char* line, std::uint32_t key[16]) {
  std::memset(key, 0, 16 * sizeof key[0]);
  for (int i = 0; i < 64 && line[i] != '\0'; ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    bool letter_or_digit = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (letter_or_digit) key[i % 16] += std::uint32_t{c} << (i / 4);
  }
}

void auth_signature(const std::uint32_t key[16], std::uint32_t seed1, std::uint32_t seed2, std::uint32_t signature[4]) {
  // The key block is hashed as little-endian words, whatever this host's order.
  std::uint8_t block[64];
  for (int i = 0; i < 16; ++i) {
    for (int b = 0; b < 4; ++b) block[4 * i + b] = static_cast<std::uint8_t>(key[i] >> (8 * b));
  }
  // The low-level MD5 interface is needed because the seeds are mixed into the chaining values.
  // That must come after MD5_Init, which sets them, and before MD5_Update, which consumes the
  // 64-byte block.
  MD5_CTX context;
  MD5_Init(&context);
  context.A ^= seed1;
  context.B ^= seed2;
  context.C ^= seed2;
  context.D ^= seed1;
  MD5_Update(&context, block, sizeof block);
  std::uint8_t digest[MD5_DIGEST_LENGTH];
  MD5_Final(digest, &context);
  // Digest bytes are joined lowest first on any host: 01 02 03 04 becomes 0x04030201.
  // encode_auth_block later sends such a word highest byte first.
  for (std::size_t i = 0; i < 4; ++i) {
    signature[i] = std::uint32_t{digest[4 * i]} | std::uint32_t{digest[4 * i + 1]} << 8 |
                   std::uint32_t{digest[4 * i + 2]} << 16 | std::uint32_t{digest[4 * i + 3]} << 24;
  }
}

namespace {

// Guards g_key and g_key_loaded together, so a signature cannot be computed from a key that is
// half cleared or half loaded.
std::mutex g_key_mutex;
bool g_key_loaded = false;
std::uint32_t g_key[16];

// g_key_loaded is set only at the very end, so after a failure the next auth_sign tries the file
// again.
bool read_key_locked() {
  std::string path = secret_file_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    library_log(LOG_INFO, "failed to access secret file: %s", path.c_str());
    return false;
  }
  // Checked before opening, since opening a FIFO for reading would block until a writer appears.
  if (!S_ISREG(st.st_mode)) {
    library_log(LOG_INFO, "invalid secret file: %s", path.c_str());
    return false;
  }
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) {
    library_log(LOG_INFO, "failed to open secret file: %s", path.c_str());
    return false;
  }
  // 64 characters and a NUL, the most that auth_key_from_line uses; the rest of a longer line is
  // not read.
  char line[65] = {};
  bool read = std::fgets(line, sizeof line, file) != nullptr;
  std::fclose(file);
  if (!read) {
    library_log(LOG_INFO, "failed to read secret file");
    return false;
  }
  auth_key_from_line(line, g_key);
  // OPENSSL_cleanse is used because a compiler may drop a plain memset of a buffer that is not
  // read again.
  OPENSSL_cleanse(line, sizeof line);
  g_key_loaded = true;
  return true;
}

std::uint32_t fresh_seed() {
  std::uint32_t seed = 0;
  if (::getrandom(&seed, sizeof seed, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint32_t>(::random());
  }
  return seed;
}

std::uint32_t now_seconds() {
  return static_cast<std::uint32_t>(std::chrono::system_clock::to_time_t(platform::clock().now()));
}

}  // namespace

void auth_forget_key() {
  std::lock_guard guard(g_key_mutex);
  OPENSSL_cleanse(g_key, sizeof g_key);
  g_key_loaded = false;
}

bool auth_sign(std::uint32_t seed1, std::uint32_t seed2, std::uint32_t signature[4]) {
  std::lock_guard guard(g_key_mutex);
  if (!g_key_loaded && !read_key_locked()) return false;
  auth_signature(g_key, seed1, seed2, signature);
  return true;
}

int client_authenticate(int sock) {
  std::uint8_t bytes[kAuthBlockSize];
  if (!read_all(sock, bytes, sizeof bytes)) {
    library_log(LOG_INFO, "client_authenticate: RECV ERROR");
    return -1;
  }
  AuthBlock block = decode_auth_block(bytes);
  std::uint32_t signature[4];
  // Signing and echoing must finish before words 2 and 3 are overwritten with our own seeds below;
  // afterwards the peer's seeds are gone from the block.
  if (!auth_sign(block.word[2], block.word[3], signature)) return -1;
  std::memcpy(&block.word[4], signature, sizeof signature);
  block.word[8] = block.word[2];
  block.word[9] = block.word[3];

  std::uint32_t seed1 = fresh_seed();
  std::uint32_t seed2 = now_seconds();
  block.word[0] = 1;
  block.word[1] = now_seconds();
  block.word[2] = seed1;
  block.word[3] = seed2;
  encode_auth_block(block, bytes);
  if (!write_all(sock, bytes, sizeof bytes)) {
    library_log(LOG_INFO, "client_authenticate: SEND ERROR");
    return -1;
  }

  if (!read_all(sock, bytes, sizeof bytes)) {
    library_log(LOG_INFO, "client_authenticate: RECV ERROR");
    return -1;
  }
  AuthBlock answer = decode_auth_block(bytes);
  std::uint32_t expected[4];
  // The plain comparisons come first, so a signature is computed only for an answer that echoes
  // both seeds. CRYPTO_memcmp takes the same time wherever the first difference lies.
  bool accepted = answer.word[0] == 1 && answer.word[8] == seed1 && answer.word[9] == seed2 &&
                  auth_sign(seed1, seed2, expected) && CRYPTO_memcmp(&answer.word[4], expected, sizeof expected) == 0;
  if (!accepted) {
    library_log(LOG_INFO, "client_authenticate: SERVER AUTH FAILED");
    return -1;
  }
  return 0;
}

int send_pm_auth(int sock) {
  std::uint8_t msg[kPmMessageSize];
  encode_pm_message(msg, PmFields{.type = kPmAuthenticate});
  if (pm_exchange(sock, msg) != 0) return -1;
  std::uint16_t status = pm_status(msg);
  // Status 2 means "no authentication needed" only in reply to type 19; in start and stop replies
  // the same number is kPmStatusExists. The socket stays open on every path and remains the
  // caller's to close.
  if (status == kPmStatusNoAuthNeeded) return 0;
  if (status != 0) return -1;
  return client_authenticate(sock);
}

bool write_all(int sock, const void* data, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (n > 0) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE; without it SIGPIPE could end the process
    // that hosts the library.
    ssize_t sent = ::send(sock, p, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool read_all(int sock, void* data, std::size_t n) {
  // The fixed-size port mapper answers have no time-out of their own; a
  // generous bound (four reply time-outs) keeps a hung port mapper from
  // holding the caller, and the class lock with it, forever.
  using namespace std::chrono;
  // One deadline covers the whole transfer, so neither slow single bytes nor EINTR extend it. With
  // the default reply time-out of 30 seconds it is 120 seconds.
  const auto deadline = steady_clock::now() + seconds(4L * reply_timeout_seconds());
  auto* p = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    pollfd pfd{sock, POLLIN, 0};
    // poll treats a negative time-out as an endless wait, so a deadline already past is raised to
    // 0, which still picks up data that has arrived.
    int ready = ::poll(&pfd, 1, static_cast<int>(std::max<long long>(left, 0)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (ready == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    ssize_t got = ::recv(sock, p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // An orderly close is not an error to recv and leaves errno alone, so it is set here.
    if (got == 0) {
      errno = ECONNRESET;
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

__attribute__((format(printf, 2, 3))) void set_text(char* errorText, const char* format, ...) {
  if (errorText == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vsnprintf(errorText, TQADMIN_ERROR_TEXT_SIZE, format, args);
  va_end(args);
}

}  // namespace tqadmin

// --- reverse lookups ---------------------------------------------------------------------

namespace {
std::mutex host_lock;
}

char* TQAdmin_GetHostFromIp(std::uint32_t address, char* nameOut) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  int rc;
  {
    std::lock_guard guard(host_lock);
    // NI_NAMEREQD makes the lookup fail when the address has no name, so the numeric form is
    // produced in one place, below.
    rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD);
  }
  if (rc == 0) {
    // NI_MAXHOST is larger than the caller's buffer, so the name is cut to 255 characters. nameOut
    // must hold TQADMIN_HOST_SIZE bytes.
    std::snprintf(nameOut, TQADMIN_HOST_SIZE, "%.255s", host);
  } else {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address);
    std::snprintf(nameOut, TQADMIN_HOST_SIZE, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
  }
  return nameOut;
}
