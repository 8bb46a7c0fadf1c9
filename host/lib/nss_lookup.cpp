// Growing buffers for the reentrant name-service lookups (keelhub/nss_lookup.h).
#include "keelhub/nss_lookup.h"

#include <unistd.h>

#include <algorithm>

namespace keelhub {

namespace {

std::size_t suggested_size() {
  const long group = sysconf(_SC_GETGR_R_SIZE_MAX);
  const long user = sysconf(_SC_GETPW_R_SIZE_MAX);
  return static_cast<std::size_t>(std::max({group, user, 0L}));
}

}  // namespace

NssBuffer::NssBuffer(std::size_t first, std::size_t most)
    : buffer_(std::clamp(std::max(first, suggested_size()), std::size_t{1}, std::max<std::size_t>(most, 1))),
      most_(std::max<std::size_t>(most, 1)) {}

bool NssBuffer::grow() {
  if (buffer_.size() >= most_) return false;
  buffer_.resize(std::min(buffer_.size() * 2, most_));
  return true;
}

std::optional<std::vector<gid_t>> group_ids_of_user(const char* user, gid_t primary) {
  // The count may grow between the two calls when the groups change: a few
  // rounds, each with room for what the last one said.
  int count = 64;
  std::vector<gid_t> ids;
  for (int round = 0; round < 4; ++round) {
    ids.resize(static_cast<std::size_t>(std::max(count, 1)));
    count = static_cast<int>(ids.size());
    if (getgrouplist(user, primary, ids.data(), &count) >= 0) {
      ids.resize(static_cast<std::size_t>(std::max(count, 0)));
      return ids;
    }
    if (count <= static_cast<int>(ids.size())) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace keelhub
