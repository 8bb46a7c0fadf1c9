// Messages of the admin client library: the fixed 1024-byte port mapper
// messages, the framed messages (24-byte header and payload) of the disk list
// and the FSM requests, and the connection set-up to a port mapper and to an
// FSM.
//
// The encoders and decoders here are pure functions over byte buffers; every
// decoder checks lengths against what actually arrived and cuts strings at
// their field widths, so a short or lying reply is a returned error.
//
// A port mapper connection:
//
//   resolve host (GetHostByName) -> RPC port lookup -> connect
//     -> [type 19 + challenge exchange when AuthenticateConnection] -> in use
//
// An FSM connection: a port mapper connection, locate (type 12), close it,
// connect to the FSM's address and port, administrative connection request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>

#include "common/tqadmin/tqadminlib.h"

namespace tqadmin {

// --- byte order -------------------------------------------------------------

inline std::uint16_t get_be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
inline std::uint32_t get_be32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
inline std::uint64_t get_be64(const std::uint8_t* p) { return std::uint64_t{get_be32(p)} << 32 | get_be32(p + 4); }
inline void put_be16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void put_be32(std::uint8_t* p, std::uint32_t v) {
  put_be16(p, static_cast<std::uint16_t>(v >> 16));
  put_be16(p + 2, static_cast<std::uint16_t>(v));
}
inline void put_be64(std::uint8_t* p, std::uint64_t v) {
  put_be32(p, static_cast<std::uint32_t>(v >> 32));
  put_be32(p + 4, static_cast<std::uint32_t>(v));
}
inline void put_le64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t get_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
  return v;
}
// Opaque network-order addresses travel as their four bytes.
std::uint32_t get_address(const std::uint8_t* p);
void put_address(std::uint8_t* p, std::uint32_t address);

// Copies the NUL-terminated text at src (of which `available` bytes arrived)
// into dst of dst_size bytes, cutting it at dst_size - 1 characters or where
// the bytes end. Returns the bytes the text occupies at src, its NUL included
// when one was found.
std::size_t copy_text_field(char* dst, std::size_t dst_size, const std::uint8_t* src, std::size_t available);

// --- port mapper messages ------------------------------------------------------

inline constexpr std::size_t kPmMessageSize = 1024;
inline constexpr std::uint32_t kFsmPortMapperProgram = 0x4B5A4653;
inline constexpr std::uint32_t kFsmPortMapperVersion = 47;

enum PmType : std::uint16_t {
  kPmLocateWaitStandby = 2,
  kPmList = 3,
  kPmStart = 4,
  kPmStop = 5,
  kPmActivate = 10,
  kPmLocate = 12,
  kPmAuthenticate = 19,
  kPmDiskListSingle = 21,
  kPmDiskList = 23,
};

inline constexpr std::size_t kPmOffType = 24;
inline constexpr std::size_t kPmOffPort = 26;
inline constexpr std::size_t kPmOffStatus = 28;
inline constexpr std::size_t kPmOffIndex = 30;
inline constexpr std::size_t kPmOffAddress = 32;
inline constexpr std::size_t kPmOffWord36 = 36;
inline constexpr std::size_t kPmOffName = 40;
inline constexpr std::size_t kPmNameMax = 255;

inline constexpr std::uint16_t kPmListActiveBit = 0x8000;
inline constexpr std::uint16_t kPmDiskRescanBit = 0x8000;

// Start and stop reply statuses.
enum PmStatus : std::uint16_t {
  kPmStatusNoFsm = 1,
  kPmStatusExists = 2,
  kPmStatusNotConfigured = 3,
  kPmStatusNotLocal = 4,
  kPmStatusStandby = 5,       // locate
  kPmStatusNoAuthNeeded = 2,  // authenticate
};

struct PmFields {
  std::uint16_t type = 0;
  std::uint16_t port = 0;
  std::uint16_t index = 0;
  std::uint32_t address = 0;  // network order
  std::uint32_t word36 = 0;
  const char* name = nullptr;  // at most 255 characters are sent
};

// A zero-filled 1024-byte port mapper message with the given fields.
void encode_pm_message(std::uint8_t* msg, const PmFields& fields);
inline std::uint16_t pm_status(const std::uint8_t* msg) { return get_be16(msg + kPmOffStatus); }
// The FSM list record of a list reply; returns the reply's status.
std::uint16_t decode_fsm_list_reply(const std::uint8_t* msg, int index, TQAdminFSMListRecord* record);

// Writes and reads one whole 1024-byte message: 0, or -1 with errno set
// (ECONNRESET when the peer closed part way).
int pm_exchange(int sock, std::uint8_t* msg);

// --- framed messages -----------------------------------------------------------

inline constexpr std::size_t kFrameHeaderSize = 24;
inline constexpr std::uint32_t kFrameMagic = 0xC0C1C2C3;
inline constexpr std::uint8_t kFrameTag = 0xC4;
inline constexpr std::uint32_t kFrameMaxLength = 0xFFFFFF;
inline constexpr std::uint8_t kFsmRequestClass = 2;

struct FrameHeader {
  std::uint32_t length = 0;  // header included
  std::uint8_t requestClass = 0;
  std::uint8_t code = 0;
  std::uint8_t errorFlag = 0;
  std::uint16_t argument = 0;
  std::uint16_t errorCode = 0;
  std::uint64_t messageNumber = 0;
};

// Writes a header (magic, tag and length, class, code, zero bytes 10-15, the
// little-endian message number).
void encode_frame_header(std::uint8_t* buffer, std::uint32_t length, std::uint8_t requestClass, std::uint8_t code,
                         std::uint64_t messageNumber);
// 0, or EINVAL when the magic or tag is wrong, the length is below the header
// size or above capacity.
int decode_frame_header(const std::uint8_t* header, std::size_t capacity, FrameHeader* out);

// The reply time-out: TIMEDWAIT_VALUE seconds, read at each call; 30 when it
// is unset, not a number or below 1.
int reply_timeout_seconds();

// The framed exchange. buffer holds the request (length bytes; magic and
// length are filled in here) and receives the reply, at most capacity bytes.
// 0, or -1 with the errno value in *errorOut: the reply's error code when its
// error flag is set (the flag goes to *replyFlag when given), ETIMEDOUT when
// nothing arrives within the time-out, EINVAL for a malformed or oversized
// header, ECONNRESET when the peer closed.
int SendRcvMsg(int sock, std::uint8_t* buffer, std::size_t length, std::size_t capacity, int* errorOut,
               std::uint8_t* replyFlag = nullptr);

// --- disk list ---------------------------------------------------------------------

inline constexpr std::size_t kDiskListBufferSize = 8192;
inline constexpr std::size_t kDiskListSingleBufferSize = 1992;
inline constexpr std::size_t kDiskListRequestSize = 1024;
inline constexpr std::size_t kDiskEntryFixedSize = 40;

// Entries of a type-23 reply (count at 26, entries from 40); at most
// max_count are converted into records. 0, or EINVAL when an entry does not
// fit in the reply.
int decode_disk_list_reply(const std::uint8_t* reply, std::size_t length, int max_count, TQAdminDiskRecord* records,
                           int* count_out);
// The single disk of a type-21 reply. 0 or EINVAL.
int decode_single_disk_reply(const std::uint8_t* reply, std::size_t length, TQAdminDiskRecord* record);

// --- FSM requests -------------------------------------------------------------------

inline constexpr std::size_t kFsmMessageBufferSize = 4096;

enum FsmCode : std::uint8_t {
  kFsmVolumeStatus = 2,
  kFsmStripeGroupStatus32 = 3,
  kFsmAdminConnection = 7,
  kFsmConnectedClient = 10,
  kFsmQuotaRecord = 13,
  kFsmStripeGroupStatus64 = 18,
};

inline constexpr std::size_t kFsmIndexRequestSize = 32;
inline constexpr std::size_t kFsmQuotaRequestSize = 304;
inline constexpr std::uint16_t kFsmStatusHasStripeGroup64 = 1u << 12;

enum QuotaOperation : std::uint32_t {
  kQuotaGetUser = 0,
  kQuotaGetGroup = 1,
  kQuotaSetUser = 2,
  kQuotaSetGroup = 3,
  kQuotaNextUser = 4,
  kQuotaNextGroup = 5,
};
// Quota reply statuses (errno values of the FSM's side).
inline constexpr std::uint32_t kQuotaStatusNoMore = 2;
inline constexpr std::uint32_t kQuotaStatusNoRecord = 22;

// Decoders of FSM replies (length: bytes that arrived, header included).
// 0, or EINVAL when the reply is too short for its fields.
int decode_fsm_status(const std::uint8_t* reply, std::size_t length, TQAdminFSMStatus* out, std::uint16_t* flags);
int decode_stripe_group(const std::uint8_t* reply, std::size_t length, bool form64, int index, TQAdminStripeGroup* out);
// *empty tells a slot with neither bit 0 nor bit 1 of its flags set.
int decode_client(const std::uint8_t* reply, std::size_t length, int index, TQAdminClient* out, bool* empty);

struct QuotaReply {
  std::uint32_t result = 0;  // 1: a record follows
  std::uint32_t timeLimit = 0;
  std::uint64_t hardBlocks = 0;
  std::uint64_t softBlocks = 0;
  std::uint64_t usedBlocks = 0;
  std::uint32_t status = 0;
  std::int32_t timeRemaining = 0;
  char name[TQADMIN_NAME_SIZE] = {};
};
int decode_quota_reply(const std::uint8_t* reply, std::size_t length, QuotaReply* out);

// --- connection set-up -------------------------------------------------------------------

// The RPC port mapper lookup: the TCP port of program/version at address, 0
// when not registered. Replaceable for tests; nullptr restores pmap_getport.
using PortLookup = std::uint16_t (*)(const sockaddr_in* address, std::uint32_t program, std::uint32_t version);
void set_port_lookup(PortLookup lookup);

int FsmPMConnect(const char* hostName, char* errorText);
int FsmConnect(const char* hostName, const char* fsName, bool waitForStandby, char* errorText, bool adminTap);

// The next value of the process-wide message counter.
std::uint64_t next_message_number();

}  // namespace tqadmin
