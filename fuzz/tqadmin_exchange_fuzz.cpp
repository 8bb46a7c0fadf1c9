// The framed exchange on a socket: any bytes from the peer end in a reply
// inside the buffer or an error, never a write past the buffer or a hang
// (the peer's side is closed after the bytes, so a short reply ends).
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/tqadmin/fsmcomm.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tqadmin;
  if (size > 65536) return 0;  // more than a socket buffer holds
  int fd[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  int big = 1 << 20;
  ::setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fd[1], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd[1], SHUT_WR);

  // The buffer is exactly the capacity, so a write past it is caught.
  std::vector<std::uint8_t> buffer(kFsmMessageBufferSize, 0);
  encode_frame_header(buffer.data(), kFrameHeaderSize, kFsmRequestClass, kFsmVolumeStatus, 1);
  int error = 0;
  std::uint8_t flag = 0;
  if (SendRcvMsg(fd[0], buffer.data(), kFrameHeaderSize, buffer.size(), &error, &flag) == 0) {
    std::size_t length = get_be32(buffer.data() + 4) & kFrameMaxLength;
    TQAdminFSMStatus status;
    (void)decode_fsm_status(buffer.data(), length, &status, nullptr);
    TQAdminStripeGroup group;
    (void)decode_stripe_group(buffer.data(), length, true, 0, &group);
    QuotaReply quota;
    (void)decode_quota_reply(buffer.data(), length, &quota);
    std::vector<TQAdminDiskRecord> disks(8);
    int count = 0;
    (void)decode_disk_list_reply(buffer.data(), length, 8, disks.data(), &count);
  }
  ::close(fd[0]);
  ::close(fd[1]);
  return 0;
}
