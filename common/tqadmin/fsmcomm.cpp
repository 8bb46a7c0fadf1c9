// Messages of the admin client library and the connection set-up to port
// mappers and FSMs. Replies are untrusted: every length that arrives is
// checked against the buffer before anything is read or written, and every
// string is cut at its field width.
#include "common/tqadmin/fsmcomm.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <rpc/pmap_clnt.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/tqadmin/subr.h"
#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace tqadmin {

// Builds and decodes the binary messages exchanged with port mappers and FSMs, and opens the
// connections that carry them. A connection to an FSM starts at the host's port mapper, which is
// asked for the FSM's address and port; that connection is closed before the FSM's own is opened.
// Port mapper messages have one fixed size, while FSM messages are frames whose header gives the
// total length. Requests and replies share one buffer, so a request is gone once its reply
// arrives. The decoders work on bytes already received and do no input or output.
std::uint32_t get_address(const std::uint8_t* p) {
  std::uint32_t address;
  std::memcpy(&address, p, sizeof address);
  return address;
}

// Addresses are copied byte for byte, without a swap, because they are kept in network order in
// memory as sockaddr_in expects. Ports and counts go through the big-endian helpers instead.
void put_address(std::uint8_t* p, std::uint32_t address) { std::memcpy(p, &address, sizeof address); }

// Returns how many source bytes the string took up, its terminator included, even when the copy
// was cut short. With dst_size 4 and the source "abcdef" plus a zero byte, dst gets "abc" and the
// result is 7, so a caller stepping through packed strings stays in step. Without a terminator the
// result is available. dst_size must be at least 1.
std::size_t copy_text_field(char* dst, std::size_t dst_size, const std::uint8_t* src, std::size_t available) {
  std::size_t n = 0;
  while (n < available && src[n] != 0) ++n;
  std::size_t copied = std::min(n, dst_size - 1);
  std::memcpy(dst, src, copied);
  dst[copied] = '\0';
  return n < available ? n + 1 : n;
}

namespace {

// Writes no terminator, so it relies on the caller having zeroed the message first. A null text
// leaves the field all zeros.
void put_text(std::uint8_t* p, const char* text, std::size_t max) {
  if (text != nullptr) std::memcpy(p, text, strnlen(text, max));
}

}  // namespace

// --- port mapper messages ---------------------------------------------------------

void encode_pm_message(std::uint8_t* msg, const PmFields& fields) {
  // Zeroing comes first because put_text adds no terminator, and because it keeps stale bytes of
  // an earlier reply in the same buffer from being sent again.
  std::memset(msg, 0, kPmMessageSize);
  put_be16(msg + kPmOffType, fields.type);
  put_be16(msg + kPmOffPort, fields.port);
  put_be16(msg + kPmOffIndex, fields.index);
  put_address(msg + kPmOffAddress, fields.address);
  put_be32(msg + kPmOffWord36, fields.word36);
  put_text(msg + kPmOffName, fields.name, kPmNameMax);
}

// In a list reply the index field carries flags: one bit marks the FSM as active and the remaining
// bits are its priority. The record's own index is therefore the one the caller passes in. The
// record is filled whatever the status, so the returned status must be checked before it is used.
std::uint16_t decode_fsm_list_reply(const std::uint8_t* msg, int index, TQAdminFSMListRecord* record) {
  std::memset(record, 0, sizeof *record);
  std::uint16_t flags = get_be16(msg + kPmOffIndex);
  record->index = index;
  record->state = (flags & kPmListActiveBit) != 0 ? STATE_ACTIVE : STATE_INACTIVE;
  record->priority = flags & ~kPmListActiveBit;
  record->address = get_address(msg + kPmOffAddress);
  record->port = get_be16(msg + kPmOffPort);
  record->pid = static_cast<std::int32_t>(get_be32(msg + kPmOffWord36));
  copy_text_field(record->name, sizeof record->name, msg + kPmOffName, kPmMessageSize - kPmOffName);
  return pm_status(msg);
}

// The reply overwrites the request in msg, which must hold kPmMessageSize bytes. A result of 0
// means only that a whole reply arrived; the status inside it is for the caller to check.
int pm_exchange(int sock, std::uint8_t* msg) {
  if (!write_all(sock, msg, kPmMessageSize)) return -1;
  if (!read_all(sock, msg, kPmMessageSize)) return -1;
  return 0;
}

// --- framed messages ------------------------------------------------------------------

void encode_frame_header(std::uint8_t* buffer, std::uint32_t length, std::uint8_t requestClass, std::uint8_t code,
                         std::uint64_t messageNumber) {
  put_be32(buffer, kFrameMagic);
  // The second word holds the tag in its top byte and the length below it, which is why the
  // decoder finds the tag at byte 4.
  put_be32(buffer + 4, std::uint32_t{kFrameTag} << 24 | (length & kFrameMaxLength));
  buffer[8] = requestClass;
  buffer[9] = code;
  // Bytes 10 to 15 are zero in a request. In a reply the same range carries the error flag, the
  // argument and the error code.
  std::memset(buffer + 10, 0, 6);
  // The message number is little-endian, unlike the other numbers in the header.
  put_le64(buffer + 16, messageNumber);
}

int decode_frame_header(const std::uint8_t* header, std::size_t capacity, FrameHeader* out) {
  if (get_be32(header) != kFrameMagic || header[4] != kFrameTag) return EINVAL;
  std::uint32_t length = get_be32(header + 4) & kFrameMaxLength;
  // The length counts the header too. The lower bound keeps the caller's subtraction of the header
  // size from wrapping around, and the upper bound keeps the body inside the buffer. The output is
  // left untouched when a check fails.
  if (length < kFrameHeaderSize || length > capacity) return EINVAL;
  out->length = length;
  out->requestClass = header[8];
  out->code = header[9];
  out->errorFlag = header[11];
  out->argument = get_be16(header + 12);
  out->errorCode = get_be16(header + 14);
  out->messageNumber = get_le64(header + 16);
  return 0;
}

int reply_timeout_seconds() {
  constexpr long kDefault = 30;
  // poll takes its time-out as an int in milliseconds, so the cap of 2147483 seconds gives
  // 2147483000, which still fits.
  constexpr long kLongest = INT_MAX / 1000;
  const char* text = std::getenv("TIMEDWAIT_VALUE");
  if (text == nullptr) return kDefault;
  long seconds = std::strtol(text, nullptr, 10);
  // Text that does not start with a number makes strtol return 0, so it falls back to 30 like zero
  // and negative values do. "5x" gives 5.
  if (seconds < 1) return kDefault;
  return static_cast<int>(std::min(seconds, kLongest));
}

namespace {

// 0 once sock is readable, else ETIMEDOUT or the poll error. An interrupted
// wait goes on for the time that is left.
int wait_readable(int sock) {
  using namespace std::chrono;
  // The deadline is fixed once, before the loop, so repeated signals cannot stretch the wait. The
  // steady clock keeps changes of the system time out of it.
  auto deadline = steady_clock::now() + seconds(reply_timeout_seconds());
  for (;;) {
    auto left = duration_cast<milliseconds>(deadline - steady_clock::now()).count();
    // A negative time-out would make poll wait without limit, so a deadline already passed becomes
    // 0, which still checks the socket once.
    if (left < 0) left = 0;
    pollfd pfd{sock, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left));
    // poll also returns above 0 for an error or a hang-up; the recv that follows is what reports
    // those.
    if (rc > 0) return 0;
    if (rc == 0) return ETIMEDOUT;
    if (errno != EINTR) return errno;
  }
}

// Reads exactly n bytes, waiting at most the reply time-out for each part.
// With `ready`, bytes that have already arrived are taken without a wait
// (the rest of a reply usually comes with its header).
int read_timed(int sock, std::uint8_t* p, std::size_t n, bool ready) {
  while (n > 0) {
    if (!ready) {
      if (int rc = wait_readable(sock); rc != 0) return rc;
    }
    ssize_t got = ::recv(sock, p, n, ready ? MSG_DONTWAIT : 0);
    if (got < 0) {
      // Nothing more has arrived yet, so the remaining parts are each waited for with the
      // time-out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        ready = false;
        continue;
      }
      if (errno == EINTR) continue;
      return errno;
    }
    // The peer closed the connection before all n bytes came. FsmConnect looks for this code to
    // add its hint about too many connections.
    if (got == 0) return ECONNRESET;
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return 0;
}

}  // namespace

// Sends the frame in buffer and receives the reply into the same memory. length is the size of the
// request with its header, and capacity is the room for the reply. On failure the cause goes to
// errorOut, and replyFlag is non-zero only if the peer itself reported the error, which tells a
// refusal from a broken connection.
int SendRcvMsg(int sock, std::uint8_t* buffer, std::size_t length, std::size_t capacity, int* errorOut,
               std::uint8_t* replyFlag) {
  int ignored = 0;
  if (errorOut == nullptr) errorOut = &ignored;
  if (replyFlag != nullptr) *replyFlag = 0;
  if (length < kFrameHeaderSize || length > capacity || length > kFrameMaxLength) {
    *errorOut = EINVAL;
    return -1;
  }
  // The magic and length are written again so that the length on the wire matches the bytes sent,
  // whatever the caller put there. The class, code and message number from byte 8 onwards stay the
  // caller's.
  put_be32(buffer, kFrameMagic);
  put_be32(buffer + 4, std::uint32_t{kFrameTag} << 24 | static_cast<std::uint32_t>(length));
  if (!write_all(sock, buffer, length)) {
    *errorOut = errno;
    return -1;
  }
  if (int rc = read_timed(sock, buffer, kFrameHeaderSize, false); rc != 0) {
    *errorOut = rc;
    return -1;
  }
  FrameHeader header;
  if (int rc = decode_frame_header(buffer, capacity, &header); rc != 0) {
    *errorOut = rc;
    return -1;
  }
  // The body is read before the error flag is looked at, so even a reply that reports an error is
  // taken off the socket whole and the next read starts at a new frame.
  if (int rc = read_timed(sock, buffer + kFrameHeaderSize, header.length - kFrameHeaderSize, true); rc != 0) {
    *errorOut = rc;
    return -1;
  }
  if (header.errorFlag != 0) {
    if (replyFlag != nullptr) *replyFlag = header.errorFlag;
    // A failure without a code must not read as success to callers that
    // pass the code on.
    *errorOut = header.errorCode != 0 ? header.errorCode : EIO;
    return -1;
  }
  return 0;
}

// --- disk list ----------------------------------------------------------------------------

namespace {

// Field widths of the strings of a disk entry, in their wire order.
struct DiskString {
  char* field;  // nullptr: read and dropped
  std::size_t width;
};

}  // namespace

// Walks entries of varying length, each of which begins with its own size. count_out is set only
// on success, though records may already hold entries decoded before a bad one.
int decode_disk_list_reply(const std::uint8_t* reply, std::size_t length, int max_count, TQAdminDiskRecord* records,
                           int* count_out) {
  if (length < kDiskEntryFixedSize) return EINVAL;
  // The count in the reply is capped at the room in records, and a negative max_count is treated
  // as 0.
  int count = std::min<int>(get_be16(reply + kPmOffPort), std::max(max_count, 0));
  std::size_t offset = kDiskEntryFixedSize;
  for (int i = 0; i < count; ++i) {
    // offset never exceeds length, because each entry is checked against what is left before it is
    // added, so this subtraction cannot wrap.
    if (length - offset < kDiskEntryFixedSize) return EINVAL;
    const std::uint8_t* entry = reply + offset;
    std::uint32_t entry_length = get_be32(entry);
    // The minimum covers the fixed fields read below and also guarantees that offset moves
    // forward.
    if (entry_length < kDiskEntryFixedSize || entry_length > length - offset) return EINVAL;
    TQAdminDiskRecord& r = records[i];
    std::memset(&r, 0, sizeof r);
    r.valueA = get_be32(entry + 4);
    r.valueB = get_be32(entry + 8);
    r.pathState = get_be32(entry + 12);
    r.size = get_be64(entry + 16);
    r.valueC = get_be32(entry + 24);
    r.valueD = get_be32(entry + 28);
    r.valueE = entry[32];
    r.lunId = entry[33];
    r.sectorSize = get_be32(entry + 36);
    // Two strings in the middle of the entry are not kept, but they must still be decoded so that
    // pos moves past them.
    char dropped[TQADMIN_NAME_SIZE];
    const DiskString strings[] = {
        {r.labelName, 256}, {r.serialNumber, 64}, {r.deviceName, 256},   {r.string4, 256},
        {dropped, 256},     {dropped, 256},       {r.inquiryString, 32}, {r.string8, 64},
    };
    std::size_t pos = kDiskEntryFixedSize;
    for (const DiskString& s : strings) {
      // The strings are packed one after another, so each start depends on the ones before: "abc"
      // with its zero byte moves pos by 4. Once the entry is used up, available is 0 and the
      // remaining fields become empty strings.
      pos += copy_text_field(s.field, s.width, entry + pos, entry_length - pos);
    }
    // The step uses the stated entry length and not pos, so bytes after the last string are
    // skipped.
    offset += entry_length;
  }
  *count_out = count;
  return 0;
}

// Here each string has a fixed slot, unlike in the list reply, so a short one does not move those
// after it. The slots join up: 1048 plus 256 is 1304, where the next one starts, and the last ends
// at 1976. The single length check covers all the reads.
int decode_single_disk_reply(const std::uint8_t* reply, std::size_t length, TQAdminDiskRecord* record) {
  constexpr std::size_t kEnd = 1988;  // sector size at 1984 is the last field
  if (length < kEnd) return EINVAL;
  TQAdminDiskRecord& r = *record;
  std::memset(&r, 0, sizeof r);
  r.valueA = get_be32(reply + 1024);
  r.valueB = get_be32(reply + 1028);
  r.size = get_be64(reply + 1032);
  r.valueC = get_be32(reply + 1040);
  r.valueD = get_be32(reply + 1044);
  copy_text_field(r.labelName, 256, reply + 1048, 256);
  copy_text_field(r.inquiryString, 32, reply + 1304, 32);
  copy_text_field(r.string8, 64, reply + 1336, 64);
  copy_text_field(r.serialNumber, 64, reply + 1400, 64);
  copy_text_field(r.deviceName, 256, reply + 1464, 256);
  copy_text_field(r.string4, 256, reply + 1720, 256);
  r.pathState = get_be32(reply + 1976);
  r.valueE = reply[1980];
  r.lunId = reply[1981];
  r.sectorSize = get_be32(reply + 1984);
  return 0;
}

// --- FSM replies ------------------------------------------------------------------------------

int decode_fsm_status(const std::uint8_t* reply, std::size_t length, TQAdminFSMStatus* out, std::uint16_t* flags) {
  // 96 is the end of the last field read, the 8 bytes at 88.
  if (length < 96) return EINVAL;
  std::uint16_t f = get_be16(reply + 24);
  TQAdminFSMStatus s{};
  // Each setting is one bit of f. With f at 0x0085, bits 0, 2 and 7 are set, so the super user,
  // Windows security and quota fields are 1 and the others 0.
  s.globalSuperUserEnabled = (f >> 0) & 1;
  s.windowsSecurityEnabled = (f >> 2) & 1;
  s.bandwidthManagementEnabled = (f >> 3) & 1;
  s.qosEnabled = (f >> 6) & 1;
  s.quotasEnabled = (f >> 7) & 1;
  s.connectedClients = get_be16(reply + 26);
  s.stripeGroups = get_be16(reply + 28);
  s.devices = get_be16(reply + 30);
  s.flagBit11 = (f >> 11) & 1;
  s.messageBufferSize = get_be32(reply + 44);
  s.blockSize = get_be32(reply + 32);
  s.creationTime = get_be64(reply + 56);
  s.totalBlocks = get_be64(reply + 80);
  s.freeBlocks = get_be64(reply + 88);
  *out = s;
  if (flags != nullptr) *flags = f;
  return 0;
}

int decode_stripe_group(const std::uint8_t* reply, std::size_t length, bool form64, int index,
                        TQAdminStripeGroup* out) {
  // Offsets of the 64-bit form; the 32-bit form lacks the third count and
  // has everything after it 8 bytes earlier.
  const std::size_t shift = form64 ? 0 : 8;
  // The name comes last and starts at 112, or at 104 in the 32-bit form. Requiring the reply to
  // reach it covers the numeric fields too, the last of which ends at 104 or 96.
  const std::size_t name_offset = 112 - shift;
  if (length < name_offset) return EINVAL;
  TQAdminStripeGroup g{};
  std::uint32_t flags = get_be32(reply + 24);
  copy_text_field(g.name, sizeof g.name, reply + name_offset, length - name_offset);
  g.indexPlusOne = index + 1;
  g.index = index;
  auto bit = [flags](int n) { return static_cast<std::int32_t>((flags >> n) & 1); };
  g.enabled = bit(0);
  g.metadata = bit(2);
  g.journal = bit(3);
  g.realtime = bit(8);
  g.exclusive = bit(10);
  // The wire values are mapped to the library's own constants, and an unknown value becomes 0.
  switch (get_be16(reply + 92 - shift)) {
    case 0: g.multipathMethod = TQADMIN_MULTIPATH_ROTATE; break;
    case 2: g.multipathMethod = TQADMIN_MULTIPATH_STICKY; break;
    case 1: g.multipathMethod = TQADMIN_MULTIPATH_STATIC; break;
    default: g.multipathMethod = 0;
  }
  g.devices = get_be32(reply + 80 - shift);
  g.stripeBreadth = get_be32(reply + 96 - shift);
  g.nativeKeyValue = get_be32(reply + 100 - shift);
  g.one = 1;
  g.totalBlocks = get_be64(reply + 32);
  // In the 32-bit form the free count sits at 40, where the 64-bit form has the third count, which
  // is why the third is read only when form64 is set.
  g.freeBlocks = get_be64(reply + 48 - shift);
  g.thirdCount = form64 ? get_be64(reply + 40) : 0;
  *out = g;
  return 0;
}

// The record is filled even for an unused slot; empty is true when the two lowest bits of the word
// at 28 are both 0, and the caller decides whether to skip it.
int decode_client(const std::uint8_t* reply, std::size_t length, int index, TQAdminClient* out, bool* empty) {
  if (length < 60) return EINVAL;
  TQAdminClient c{};
  c.index = index;
  c.type = static_cast<std::int32_t>(get_be32(reply + 32));
  c.word40 = get_be32(reply + 40);
  c.uptime = static_cast<std::int32_t>(get_be32(reply + 44));
  c.value48 = get_be64(reply + 48);
  c.address = get_address(reply + 56);
  *out = c;
  *empty = (get_be32(reply + 28) & 3u) == 0;
  return 0;
}

int decode_quota_reply(const std::uint8_t* reply, std::size_t length, QuotaReply* out) {
  constexpr std::size_t kNameOffset = 64;
  if (length < kNameOffset) return EINVAL;
  QuotaReply q;
  q.result = get_be32(reply + 24);
  q.timeLimit = get_be32(reply + 28);
  q.hardBlocks = get_be64(reply + 32);
  q.softBlocks = get_be64(reply + 40);
  q.usedBlocks = get_be64(reply + 48);
  q.status = get_be32(reply + 56);
  q.timeRemaining = static_cast<std::int32_t>(get_be32(reply + 60));
  // The name is bounded by the bytes that arrived, so a reply of exactly 64 bytes gives an empty
  // name.
  copy_text_field(q.name, sizeof q.name, reply + kNameOffset, length - kNameOffset);
  *out = q;
  return 0;
}

// --- connection set-up --------------------------------------------------------------------------

namespace {

std::uint16_t rpc_port_lookup(const sockaddr_in* address, std::uint32_t program, std::uint32_t version) {
  sockaddr_in copy = *address;  // pmap_getport rewrites the port
  return ::pmap_getport(&copy, program, version, IPPROTO_TCP);
}

// Atomic because the lookup can be replaced through set_port_lookup while another thread is
// connecting. Passing null there restores the default.
std::atomic<PortLookup> g_port_lookup{rpc_port_lookup};

std::atomic<std::uint64_t> MsgNumber{0};

bool connect_to(int sock, const sockaddr_in& sin) {
  int rc;
  do {
    rc = ::connect(sock, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

}  // namespace

void set_port_lookup(PortLookup lookup) { g_port_lookup.store(lookup != nullptr ? lookup : rpc_port_lookup); }

// The increment is atomic and comes before the value is returned, so the first number is 1 and
// concurrent callers get different ones.
std::uint64_t next_message_number() { return ++MsgNumber; }

// Returns a connected socket that the caller must close, or -1 with errorText set. Until release
// at the end, the UniqueFd closes the socket on each early return.
int FsmPMConnect(const char* hostName, char* errorText) {
  in_addr_t address = 0;
  if (!GetHostByName(hostName, &address)) {
    set_text(errorText, "%s - %s", "Cannot get host by name", std::strerror(errno));
    return -1;
  }
  if (IsLocalHost(address)) address = htonl(INADDR_LOOPBACK);
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    set_text(errorText, "%s - %s", "Cannot open socket", std::strerror(errno));
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  // The lookup needs only the address, so it runs before sin_port is set. It returns the port in
  // host order, hence the htons below, and 0 when no port was found.
  std::uint16_t port = g_port_lookup.load()(&sin, kFsmPortMapperProgram, kFsmPortMapperVersion);
  if (port == 0) {
    set_text(errorText, "The %s File System Services may be stopped.", BrandName);
    return -1;
  }
  sin.sin_port = htons(port);
  if (!connect_to(sock.get(), sin)) {
    set_text(errorText, "%s - %s", "Connect failed", std::strerror(errno));
    return -1;
  }
  // Authentication must come before any request on this socket, so the callers receive a
  // connection that is ready for use.
  if (AuthenticateConnection == 1 && send_pm_auth(sock.get()) != 0) {
    set_text(errorText, "Authentication Failed");
    return -1;
  }
  return sock.release();
}

namespace {

// Asks the port mapper where fsName's FSM listens. 0 with the reply in msg,
// or -1 with errorText set.
int locate_fsm(int pm, const char* hostName, const char* fsName, bool waitForStandby, std::uint8_t* msg,
               char* errorText) {
  constexpr int kStandbyTries = 30;
  for (int tries = 1;; ++tries) {
    // The message is encoded anew on each try because the previous reply has overwritten it.
    encode_pm_message(msg, PmFields{.type = waitForStandby ? kPmLocateWaitStandby : kPmLocate, .name = fsName});
    if (!write_all(pm, msg, kPmMessageSize)) {
      set_text(errorText, "%s - %s", "fsmportmapper request failed", std::strerror(errno));
      return -1;
    }
    if (!read_all(pm, msg, kPmMessageSize)) {
      set_text(errorText, "%s - %s", "fsmportmapper response failed", std::strerror(errno));
      return -1;
    }
    std::uint16_t status = pm_status(msg);
    if (status == 0) return 0;
    if (status != kPmStatusStandby) {
      set_text(errorText, "Could not find File System Manager for \"%s\" on %s.\n", fsName, hostName);
      return -1;
    }
    // Only the standby status is retried. With 30 tries and the sleep after this test, the wait
    // comes to at most 29 sleeps of one second, plus the time of the exchanges.
    if (!waitForStandby || tries >= kStandbyTries) {
      set_text(errorText, "File System Manager \"%s\" on %s is on standby.\n", fsName, hostName);
      return -1;
    }
    platform::clock().sleep_for(std::chrono::seconds(1));
  }
}

}  // namespace

// Returns the FSM's socket, owned by the caller, or -1 with errorText set. With adminTap it also
// sends the admin connection request, and success then means that the FSM accepted it.
int FsmConnect(const char* hostName, const char* fsName, bool waitForStandby, char* errorText, bool adminTap) {
  std::uint8_t msg[kPmMessageSize];
  {
    // The inner block closes the port mapper connection before the FSM is contacted; only msg,
    // with the address and port, is needed afterwards.
    platform::UniqueFd pm(FsmPMConnect(hostName, errorText));
    if (!pm) return -1;
    if (locate_fsm(pm.get(), hostName, fsName, waitForStandby, msg, errorText) != 0) return -1;
  }

  std::uint16_t port = get_be16(msg + kPmOffPort);
  platform::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    set_text(errorText, "%s - %s", "Cannot open FSM socket", std::strerror(errno));
    return -1;
  }
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = get_address(msg + kPmOffAddress);
  sin.sin_port = htons(port);
  if (!connect_to(sock.get(), sin)) {
    set_text(errorText, "%s - %s", "Connect to FSM failed", std::strerror(errno));
    return -1;
  }
  // On success errorText carries the FSM's port as decimal text, so a filled errorText is not a
  // sign of failure; the return value is.
  set_text(errorText, "%d", port);
  if (adminTap) {
    std::uint8_t buffer[kFsmMessageBufferSize];
    encode_frame_header(buffer, kFrameHeaderSize, kFsmRequestClass, kFsmAdminConnection, next_message_number());
    int error = 0;
    // The request is a bare header, but the reply may be longer, so the whole buffer is offered as
    // its capacity.
    if (SendRcvMsg(sock.get(), buffer, kFrameHeaderSize, sizeof buffer, &error) != 0) {
      set_text(errorText, "%s - %s%s", "Admin Tap Connection to FSM failed.", std::strerror(error),
               error == ECONNRESET ? "\nFSM may have too many connections active.\n" : "");
      return -1;
    }
  }
  return sock.release();
}

}  // namespace tqadmin
