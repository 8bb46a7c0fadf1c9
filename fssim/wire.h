// Byte layouts of the port mapper and FSM protocols, as the simulated file
// system sends and receives them. Everything here is plain encoding and
// decoding over byte buffers: no sockets, no state. Decoders take untrusted
// bytes and report malformed input through their result, never by asserting.
//
// Numeric fields are big-endian except the framed header's message number,
// which is little-endian. IPv4 addresses are kept as host integers built
// from their four network-order bytes (127.0.0.1 is 0x7F000001).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fssim {

using Bytes = std::vector<std::uint8_t>;

// Bounds-checked big-endian access; reads past the end give 0, writes past
// the end are dropped.
std::uint16_t get_be16(std::span<const std::uint8_t> b, std::size_t off);
std::uint32_t get_be32(std::span<const std::uint8_t> b, std::size_t off);
std::uint64_t get_be64(std::span<const std::uint8_t> b, std::size_t off);
std::uint64_t get_le64(std::span<const std::uint8_t> b, std::size_t off);
void put_be16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v);
void put_be32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v);
void put_be64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v);
void put_le64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v);
// A NUL-terminated string starting at off, at most max characters; the
// terminator must lie inside the buffer within max + 1 bytes, else none.
std::optional<std::string> get_cstring(std::span<const std::uint8_t> b, std::size_t off, std::size_t max);
// Writes s and a NUL, cut so that both fit within width bytes (and the buffer).
void put_cstring(std::span<std::uint8_t> b, std::size_t off, std::string_view s, std::size_t width);

std::string ipv4_text(std::uint32_t address);
std::optional<std::uint32_t> parse_ipv4(std::string_view text);

// ---------------------------------------------------------------------------
// Port mapper messages: exactly 1024 bytes each way.
namespace pm {

constexpr std::size_t kMessageSize = 1024;
constexpr std::size_t kTypeOffset = 24;
constexpr std::size_t kPortOffset = 26;
constexpr std::size_t kStatusOffset = 28;
constexpr std::size_t kWord30Offset = 30;
constexpr std::size_t kAddressOffset = 32;
constexpr std::size_t kWord36Offset = 36;
constexpr std::size_t kNameOffset = 40;
constexpr std::size_t kNameMax = 255;

constexpr std::uint16_t kLocateWaiting = 2;
constexpr std::uint16_t kList = 3;
constexpr std::uint16_t kStart = 4;
constexpr std::uint16_t kStop = 5;
constexpr std::uint16_t kActivate = 10;
constexpr std::uint16_t kLocate = 12;
constexpr std::uint16_t kStopVariant = 13;
constexpr std::uint16_t kAuthenticate = 19;
constexpr std::uint16_t kDiskListSingle = 21;
constexpr std::uint16_t kDiskList = 23;

// Start and stop reply statuses.
constexpr std::uint16_t kStatusSuccess = 0;
constexpr std::uint16_t kStatusNoFsm = 1;
constexpr std::uint16_t kStatusExists = 2;
constexpr std::uint16_t kStatusNotConfigured = 3;
constexpr std::uint16_t kStatusNotLocal = 4;
// Locate: the FSM is on standby.
constexpr std::uint16_t kStatusStandby = 5;
// Authenticate: no authentication needed.
constexpr std::uint16_t kStatusNoAuthNeeded = 2;
// Our answer to a message type we do not serve.
constexpr std::uint16_t kStatusUnsupported = 22;

// List reply word at offset 30: bit 15 active, bits 0-14 priority.
constexpr std::uint16_t kActiveBit = 0x8000;
// Disk-list request word at offset 30: bit 15 asks for a rescan first.
constexpr std::uint16_t kRescanBit = 0x8000;

struct Message {
  std::uint16_t type = 0;
  std::uint16_t port = 0;
  std::uint16_t status = 0;
  std::uint16_t word30 = 0;
  std::uint32_t address = 0;
  std::uint32_t word36 = 0;
  std::string name;
  // False when the name field held no NUL within 256 bytes; name then holds
  // the first 255 bytes.
  bool name_terminated = true;
};

Message decode(std::span<const std::uint8_t> bytes);  // needs kMessageSize bytes
Bytes encode(const Message& m);

}  // namespace pm

// ---------------------------------------------------------------------------
// Framed messages: a 24-byte header, then the payload.
namespace frame {

constexpr std::size_t kHeaderSize = 24;
constexpr std::uint32_t kMagic = 0xC0C1C2C3;
constexpr std::uint8_t kTag = 0xC4;
constexpr std::uint32_t kMaxLength = 0xFFFFFF;

struct Header {
  std::uint32_t length = kHeaderSize;  // whole message, header included
  std::uint8_t request_class = 0;
  std::uint8_t code = 0;
  std::uint8_t error_flag = 0;
  std::uint16_t argument = 0;
  std::uint16_t error_code = 0;
  std::uint64_t message_number = 0;
};

enum class HeaderError { None, BadMagic, BadTag, BadLength };

// Decodes the first 24 bytes; BadLength when the stated length is below 24.
std::optional<Header> decode_header(std::span<const std::uint8_t> bytes, HeaderError* why = nullptr);
void encode_header(const Header& h, std::span<std::uint8_t> out);
// A zero-filled message of `length` bytes with the header written.
Bytes make(const Header& h, std::size_t length);
// A reply with the error flag and an errno value, echoing the request's
// class, code and message number.
Bytes error_reply(const Header& request, std::uint8_t flag, std::uint16_t error_code);

}  // namespace frame

// ---------------------------------------------------------------------------
// Disk list (port mapper framed types 23 and 21).
namespace disks {

constexpr std::size_t kRequestSize = 1024;
constexpr std::size_t kCapacityOffset = 26;
constexpr std::size_t kIndexOffset = 30;
constexpr std::size_t kMaxEntriesOffset = 36;
constexpr std::size_t kCountOffset = 26;
constexpr std::size_t kGenerationOffset = 32;
constexpr std::size_t kEntriesOffset = 40;
constexpr std::size_t kMaxReply = 8192;
constexpr std::size_t kSingleReplySize = 1992;

struct Entry {
  std::uint32_t value_a = 0;
  std::uint32_t value_b = 0;
  std::uint32_t path_state = 0;
  std::uint64_t size = 0;
  std::uint32_t value_c = 0;
  std::uint32_t value_d = 0;
  std::uint8_t value_e = 0;
  std::uint8_t lun_id = 0;
  std::uint8_t value_f = 0;
  std::uint32_t sector_size = 0;
  std::string label, serial, device, string4, string5, string6, inquiry, string8;
};

struct Request {
  std::uint16_t type = 0;
  std::uint16_t capacity = 0;
  std::uint16_t first_index = 0;
  bool rescan = false;
  std::uint32_t max_entries = 0;
};

Request decode_request(std::span<const std::uint8_t> message);
// One encoded entry (its length word included, padded to 8 bytes).
Bytes encode_entry(const Entry& e);
// Decodes the entry at off; none when it is cut short or its length lies.
std::optional<Entry> decode_entry(std::span<const std::uint8_t> b, std::size_t off, std::uint32_t* length);
// Type-21 reply fields at their fixed offsets.
void encode_single(const Entry& e, std::span<std::uint8_t> message);
std::optional<Entry> decode_single(std::span<const std::uint8_t> message);

}  // namespace disks

// ---------------------------------------------------------------------------
// FSM administrative requests (framed, class 2).
namespace fsm {

constexpr std::uint8_t kClass = 2;
constexpr std::size_t kMaxMessage = 4096;

constexpr std::uint8_t kVolumeStatus = 2;
constexpr std::uint8_t kStripeGroupStatus32 = 3;
constexpr std::uint8_t kAdminConnection = 7;
constexpr std::uint8_t kClient = 10;
constexpr std::uint8_t kQuota = 13;
constexpr std::uint8_t kStripeGroupStatus64 = 18;

// Volume status flags.
constexpr std::uint16_t kFlagGlobalSuperUser = 1u << 0;
constexpr std::uint16_t kFlagWindowsSecurity = 1u << 2;
constexpr std::uint16_t kFlagBandwidth = 1u << 3;
constexpr std::uint16_t kFlagQos = 1u << 6;
constexpr std::uint16_t kFlagQuotas = 1u << 7;
constexpr std::uint16_t kFlagBit11 = 1u << 11;
constexpr std::uint16_t kFlagStripeGroup64 = 1u << 12;

struct VolumeStatus {
  std::uint16_t flags = 0;
  std::uint16_t clients = 0;
  std::uint16_t stripe_groups = 0;
  std::uint16_t devices = 0;
  std::uint32_t block_size = 0;
  std::uint32_t message_buffer_size = 0;
  std::uint64_t creation_us = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t free_blocks = 0;
};
constexpr std::size_t kVolumeStatusSize = 96;
void encode_volume_status(const VolumeStatus& s, std::span<std::uint8_t> message);

// Stripe group flags.
constexpr std::uint32_t kSgEnabled = 1u << 0;
constexpr std::uint32_t kSgDown = 1u << 1;
constexpr std::uint32_t kSgMetadata = 1u << 2;
constexpr std::uint32_t kSgJournal = 1u << 3;
constexpr std::uint32_t kSgRealtime = 1u << 8;
constexpr std::uint32_t kSgExclusive = 1u << 10;

struct StripeGroupStatus {
  std::uint32_t flags = 0;
  std::uint64_t total_blocks = 0;
  std::uint64_t third_count = 0;
  std::uint64_t free_blocks = 0;
  std::uint32_t devices = 0;
  std::uint32_t modify_value = 0;
  std::uint16_t multipath = 0;  // 0 rotate, 1 static, 2 sticky
  std::uint32_t breadth = 0;
  std::uint32_t native_key = 0;
  std::string name;
};
constexpr std::size_t kStripeGroup64Size = 112 + 256;
constexpr std::size_t kStripeGroup32Size = 104 + 256;
// wide: code 18 offsets, else code 3 offsets.
void encode_stripe_group(const StripeGroupStatus& s, bool wide, std::span<std::uint8_t> message);

struct Client {
  std::uint32_t slot_flags = 0;
  std::uint32_t type = 0;  // 2 volume-level connection, 3 mounting client
  std::uint32_t word36 = 0;
  std::uint32_t word40 = 0;
  std::int32_t uptime = 0;
  std::uint64_t value48 = 0;
  std::uint32_t address = 0;
};
constexpr std::size_t kClientRequestSize = 32;
constexpr std::size_t kClientReplySize = 64;
void encode_client(const Client& c, std::span<std::uint8_t> message);

// Quota record request and reply, 304 bytes.
constexpr std::size_t kQuotaSize = 304;
constexpr std::uint32_t kQuotaGetUser = 0, kQuotaGetGroup = 1, kQuotaSetUser = 2, kQuotaSetGroup = 3,
                        kQuotaNextUser = 4, kQuotaNextGroup = 5;
struct QuotaRequest {
  std::uint32_t operation = 0;
  std::uint32_t time_limit = 0;
  std::uint64_t hard_blocks = 0;
  std::uint64_t soft_blocks = 0;
  std::string name;
  bool name_ok = true;  // false when the name field is not NUL-terminated
};
QuotaRequest decode_quota_request(std::span<const std::uint8_t> message);
struct QuotaReply {
  std::uint32_t result = 0;  // 1: a record follows
  std::uint32_t time_limit = 0;
  std::uint64_t hard_blocks = 0;
  std::uint64_t soft_blocks = 0;
  std::uint64_t used_blocks = 0;
  std::uint32_t status = 0;
  std::int32_t time_remaining = 0;
  std::string name;
};
void encode_quota_reply(const QuotaReply& r, std::span<std::uint8_t> message);

}  // namespace fsm

// ---------------------------------------------------------------------------
// The 40-byte authentication block: ten big-endian 32-bit words.
namespace auth {

constexpr std::size_t kBlockSize = 40;
using Block = std::array<std::uint32_t, 10>;
Block decode_block(std::span<const std::uint8_t> bytes);  // needs 40 bytes
std::array<std::uint8_t, kBlockSize> encode_block(const Block& b);

}  // namespace auth

}  // namespace fssim
