// Admin client decoders: any bytes as a port mapper or FSM reply give a
// record or an error, never a read or write outside the buffers.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/subr.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tqadmin;
  // Exactly the bytes that arrived, so reads past them show up.
  std::vector<std::uint8_t> reply(data, data + size);

  if (size < kFrameHeaderSize) return 0;
  FrameHeader header;
  (void)decode_frame_header(reply.data(), std::min<std::size_t>(size, kDiskListBufferSize), &header);

  std::vector<std::uint8_t> plain(kPmMessageSize, 0);
  std::memcpy(plain.data(), reply.data(), std::min(size, kPmMessageSize));
  TQAdminFSMListRecord listed;
  (void)decode_fsm_list_reply(plain.data(), 0, &listed);

  int max_count = size > 0 ? reply[0] % 16 : 0;
  std::vector<TQAdminDiskRecord> disks(static_cast<std::size_t>(max_count));
  int count = 0;
  (void)decode_disk_list_reply(reply.data(), size, max_count, disks.data(), &count);
  TQAdminDiskRecord disk;
  (void)decode_single_disk_reply(reply.data(), size, &disk);

  TQAdminFSMStatus status;
  std::uint16_t flags = 0;
  (void)decode_fsm_status(reply.data(), size, &status, &flags);
  TQAdminStripeGroup group;
  (void)decode_stripe_group(reply.data(), size, true, 1, &group);
  (void)decode_stripe_group(reply.data(), size, false, 1, &group);
  TQAdminClient client;
  bool empty = false;
  (void)decode_client(reply.data(), size, 3, &client, &empty);
  QuotaReply quota;
  (void)decode_quota_reply(reply.data(), size, &quota);
  if (size >= kAuthBlockSize) (void)decode_auth_block(reply.data());
  return 0;
}
