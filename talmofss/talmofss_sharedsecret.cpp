// Making, reading and writing the shared secret file. The random device is
// read in small blocks and every byte that is not a letter or digit is
// discarded, so each character is uniform over the 62 allowed ones.
#include "talmofss/talmofss_sharedsecret.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "common/talmo_logging.h"
#include "platform/atomic_file.h"

namespace {

bool is_letter_or_digit(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

}  // namespace

std::optional<std::string> generate_shared_secret(const char* device) {
  int fd = ::open(device, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    NError("%s: Could not open %s", "generate_shared_secret", device);
    return std::nullopt;
  }
  std::string secret;
  secret.reserve(kSharedSecretLength);
  unsigned char block[64];
  while (secret.size() < kSharedSecretLength) {
    ssize_t n = ::read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && secret.size() < kSharedSecretLength; ++i) {
      if (is_letter_or_digit(block[i])) secret.push_back(static_cast<char>(block[i]));
    }
  }
  ::close(fd);
  if (secret.size() < kSharedSecretLength) {
    NError("%s: Could not read enough from %s", "generate_shared_secret", device);
    return std::nullopt;
  }
  return secret;
}

bool is_shared_secret_text(const std::string& text) {
  return text.size() == kSharedSecretLength &&
         std::all_of(text.begin(), text.end(), [](unsigned char c) { return is_letter_or_digit(c); });
}

std::optional<std::string> read_shared_secret(const std::string& path) {
  std::string text;
  if (!platform::read_whole_file(path, &text)) return std::nullopt;
  return text;
}

bool write_shared_secret(const std::string& path, const std::string& secret) {
  // The permissions are set on the open temporary file, so no thread's
  // file-creation mask is changed even for a moment.
  if (platform::replace_file_atomically(path, secret, 077)) {
    NLog("write_shared_secret: Created %@", path);
    return true;
  }
  NError("write_shared_secret: Failed creating %@", path);
  return false;
}
