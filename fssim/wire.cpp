// Encoders and decoders of the port mapper and FSM byte layouts.
#include "fssim/wire.h"

#include <algorithm>
#include <cstdio>

namespace fssim {

// Reads byte by byte, so neither alignment nor the host's byte order matters. A read past the end
// gives 0, which looks like a stored 0; callers that need to tell them apart must check the length
// first.
std::uint16_t get_be16(std::span<const std::uint8_t> b, std::size_t off) {
  if (off + 2 > b.size()) return 0;
  return static_cast<std::uint16_t>((b[off] << 8) | b[off + 1]);
}

// Each byte is widened to 32 unsigned bits before shifting; as a plain int, a high byte of 0x80 or
// more would be shifted into the sign bit.
std::uint32_t get_be32(std::span<const std::uint8_t> b, std::size_t off) {
  if (off + 4 > b.size()) return 0;
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         std::uint32_t{b[off + 3]};
}

// Checks all 8 bytes up front. Leaving that to the two halves could return a real upper half
// joined to a zero lower one.
std::uint64_t get_be64(std::span<const std::uint8_t> b, std::size_t off) {
  if (off + 8 > b.size()) return 0;
  return (std::uint64_t{get_be32(b, off)} << 32) | get_be32(b, off + 4);
}

// The last byte is the most significant, so the loop runs from byte 7 down to byte 0.
std::uint64_t get_le64(std::span<const std::uint8_t> b, std::size_t off) {
  if (off + 8 > b.size()) return 0;
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[off + i];
  return v;
}

// The put functions mirror the getters: a value that doesn't fit entirely is not written at all,
// and the caller is not told.
void put_be16(std::span<std::uint8_t> b, std::size_t off, std::uint16_t v) {
  if (off + 2 > b.size()) return;
  b[off] = static_cast<std::uint8_t>(v >> 8);
  b[off + 1] = static_cast<std::uint8_t>(v);
}

void put_be32(std::span<std::uint8_t> b, std::size_t off, std::uint32_t v) {
  if (off + 4 > b.size()) return;
  // i = 0 shifts by 24 and i = 3 by 0, which puts the most significant byte first.
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}

void put_be64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) {
  // Without this check a buffer with room for only 4 bytes would receive just the upper half.
  if (off + 8 > b.size()) return;
  put_be32(b, off, static_cast<std::uint32_t>(v >> 32));
  put_be32(b, off + 4, static_cast<std::uint32_t>(v));
}

void put_le64(std::span<std::uint8_t> b, std::size_t off, std::uint64_t v) {
  if (off + 8 > b.size()) return;
  for (int i = 0; i < 8; ++i) b[off + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// max counts characters without the terminator. With max 3, "abc" plus its zero byte is accepted,
// while four characters in a row give nothing. An empty string is a valid result, distinct from a
// missing terminator.
std::optional<std::string> get_cstring(std::span<const std::uint8_t> b, std::size_t off, std::size_t max) {
  if (off >= b.size()) return std::nullopt;
  // One byte more than max is scanned, since the terminator may follow a string of full length.
  std::size_t end = std::min(b.size(), off + max + 1);
  for (std::size_t i = off; i < end; ++i) {
    if (b[i] == 0) return std::string(reinterpret_cast<const char*>(b.data() + off), i - off);
  }
  return std::nullopt;
}

// width includes the terminator, so width 4 stores "abcdef" as "abc" and a zero byte. Bytes after
// the terminator keep their old content; start from a zeroed buffer if that matters.
void put_cstring(std::span<std::uint8_t> b, std::size_t off, std::string_view s, std::size_t width) {
  if (off >= b.size() || width == 0) return;
  // Shrinks the field to what is left of the buffer, so that the terminator also lands inside it.
  width = std::min(width, b.size() - off);
  std::size_t n = std::min(s.size(), width - 1);
  std::copy_n(s.data(), n, b.data() + off);
  b[off + n] = 0;
}

std::string ipv4_text(std::uint32_t a) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", a >> 24, (a >> 16) & 0xFF, (a >> 8) & 0xFF, a & 0xFF);
  return buf;
}

std::optional<std::uint32_t> parse_ipv4(std::string_view text) {
  std::uint32_t result = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned v = 0;
    std::size_t digits = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(text[i] - '0');
      // Checked at every digit, so v can't overflow on a long run; the digit count also stops
      // "0001", whose value alone would pass.
      if (++digits > 3 || v > 255) return std::nullopt;
      ++i;
    }
    result = (result << 8) | v;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return result;
}

// ---------------------------------------------------------------------------
namespace pm {

// Never refuses a message: fields beyond a short buffer read as 0, and a name without a terminator
// is flagged. Judging the result is left to the caller.
Message decode(std::span<const std::uint8_t> b) {
  Message m;
  m.type = get_be16(b, kTypeOffset);
  m.port = get_be16(b, kPortOffset);
  m.status = get_be16(b, kStatusOffset);
  m.word30 = get_be16(b, kWord30Offset);
  m.address = get_be32(b, kAddressOffset);
  m.word36 = get_be32(b, kWord36Offset);
  if (auto name = get_cstring(b, kNameOffset, kNameMax)) {
    m.name = std::move(*name);
  } else {
    m.name_terminated = false;
    // Keeps the raw name bytes, at most kNameMax. Both the count and the start are clamped, so a
    // buffer ending before the name field gives an empty name.
    std::size_t n = b.size() > kNameOffset ? std::min(kNameMax, b.size() - kNameOffset) : 0;
    m.name.assign(reinterpret_cast<const char*>(b.data() + std::min(b.size(), kNameOffset)), n);
  }
  return m;
}

// Always yields kMessageSize bytes, with zeros wherever no field is written. A name longer than
// kNameMax is cut, so the result always carries a terminator.
Bytes encode(const Message& m) {
  Bytes b(kMessageSize, 0);
  put_be16(b, kTypeOffset, m.type);
  put_be16(b, kPortOffset, m.port);
  put_be16(b, kStatusOffset, m.status);
  put_be16(b, kWord30Offset, m.word30);
  put_be32(b, kAddressOffset, m.address);
  put_be32(b, kWord36Offset, m.word36);
  put_cstring(b, kNameOffset, m.name, kNameMax + 1);
  return b;
}

}  // namespace pm

// ---------------------------------------------------------------------------
namespace frame {

// Checks size, magic, tag and declared length in that order and reports the first failure through
// why, which may be null. Only the header needs to be present: the declared length is not compared
// with b.size(), so the caller must see that the body has arrived.
std::optional<Header> decode_header(std::span<const std::uint8_t> b, HeaderError* why) {
  auto fail = [&](HeaderError e) -> std::optional<Header> {
    if (why) *why = e;
    return std::nullopt;
  };
  if (b.size() < kHeaderSize) return fail(HeaderError::BadLength);
  if (get_be32(b, 0) != kMagic) return fail(HeaderError::BadMagic);
  // One word carries two values: the tag in the top 8 bits and the message length below.
  std::uint32_t word = get_be32(b, 4);
  if ((word >> 24) != kTag) return fail(HeaderError::BadTag);
  Header h;
  h.length = word & kMaxLength;
  // The length counts the header too, so a smaller value would make the body size negative.
  if (h.length < kHeaderSize) return fail(HeaderError::BadLength);
  h.request_class = b[8];
  h.code = b[9];
  h.error_flag = b[11];
  h.argument = get_be16(b, 12);
  h.error_code = get_be16(b, 14);
  // The message number is little-endian, unlike the other multi-byte fields; encode_header must
  // match.
  h.message_number = get_le64(b, 16);
  if (why) *why = HeaderError::None;
  return h;
}

void encode_header(const Header& h, std::span<std::uint8_t> out) {
  if (out.size() < kHeaderSize) return;
  put_be32(out, 0, kMagic);
  // The mask keeps an oversized length from spilling into the tag bits. Such a length is cut
  // silently, so callers must stay within kMaxLength.
  put_be32(out, 4, (std::uint32_t{kTag} << 24) | (h.length & kMaxLength));
  out[8] = h.request_class;
  out[9] = h.code;
  out[10] = 0;
  out[11] = h.error_flag;
  put_be16(out, 12, h.argument);
  put_be16(out, 14, h.error_code);
  put_le64(out, 16, h.message_number);
}

// The buffer's size decides the length field, whatever h.length says, so the two can't disagree. A
// length below the header size is raised to it, and the body is left zeroed for the encoders to
// fill in.
Bytes make(const Header& h, std::size_t length) {
  Bytes b(std::max(length, kHeaderSize), 0);
  Header copy = h;
  copy.length = static_cast<std::uint32_t>(b.size());
  encode_header(copy, b);
  return b;
}

// Echoes class, code and message number so that the requester can match the reply to its request.
// The reply is a header without a body.
Bytes error_reply(const Header& request, std::uint8_t flag, std::uint16_t error_code) {
  Header h;
  h.request_class = request.request_class;
  h.code = request.code;
  h.error_flag = flag;
  h.error_code = error_code;
  h.message_number = request.message_number;
  return make(h, kHeaderSize);
}

}  // namespace frame

// ---------------------------------------------------------------------------
namespace disks {

namespace {
// Widths the client keeps for each string (terminator included).
constexpr std::size_t kWideString = 256;
constexpr std::size_t kInquiryWidth = 32;
constexpr std::size_t kNarrowString = 64;

// Leaves one byte of the width for the terminator, so width must be at least 1.
std::string cut(const std::string& s, std::size_t width) { return s.substr(0, width - 1); }
}  // namespace

Request decode_request(std::span<const std::uint8_t> m) {
  Request r;
  r.type = get_be16(m, pm::kTypeOffset);
  r.capacity = get_be16(m, kCapacityOffset);
  std::uint16_t w = get_be16(m, kIndexOffset);
  r.rescan = (w & pm::kRescanBit) != 0;
  // The low 15 bits are the index, so 0x8005 asks for index 5; the flag tested above shares the
  // same 16-bit word.
  r.first_index = w & 0x7FFF;
  r.max_entries = get_be32(m, kMaxEntriesOffset);
  return r;
}

// Builds a variable-length record: 40 fixed bytes, eight strings each with a terminator, and zero
// padding to a multiple of 8. The strings carry no tags, so their order here must match the field
// list in decode_entry.
Bytes encode_entry(const Entry& e) {
  const std::string strings[8] = {cut(e.label, kWideString),     cut(e.serial, kNarrowString),
                                  cut(e.device, kWideString),    cut(e.string4, kWideString),
                                  cut(e.string5, kWideString),   cut(e.string6, kWideString),
                                  cut(e.inquiry, kInquiryWidth), cut(e.string8, kNarrowString)};
  std::size_t length = 40;
  for (const auto& s : strings) length += s.size() + 1;
  // Rounds up to a multiple of 8: a 3-character label and seven empty strings need 40 + 4 + 7 = 51
  // bytes, which becomes 56.
  length = (length + 7) & ~std::size_t{7};
  // The zero fill supplies the string terminators, the unused byte 35 and the padding; none of
  // them is written later.
  Bytes b(length, 0);
  put_be32(b, 0, static_cast<std::uint32_t>(length));
  put_be32(b, 4, e.value_a);
  put_be32(b, 8, e.value_b);
  put_be32(b, 12, e.path_state);
  put_be64(b, 16, e.size);
  put_be32(b, 24, e.value_c);
  put_be32(b, 28, e.value_d);
  b[32] = e.value_e;
  b[33] = e.lun_id;
  b[34] = e.value_f;
  put_be32(b, 36, e.sector_size);
  std::size_t off = 40;
  for (const auto& s : strings) {
    std::copy(s.begin(), s.end(), b.begin() + static_cast<std::ptrdiff_t>(off));
    // The extra 1 steps over a byte that is already zero and serves as the terminator.
    off += s.size() + 1;
  }
  return b;
}

// Decodes the record at off and hands back its length, so that a caller can add it to off to reach
// the next one. length may be null and is set only on success.
std::optional<Entry> decode_entry(std::span<const std::uint8_t> b, std::size_t off, std::uint32_t* length) {
  if (off + 40 > b.size()) return std::nullopt;
  std::uint32_t len = get_be32(b, off);
  // A length under 40 can't hold the fixed part, and a length of 0 would keep a caller stepping
  // through records on the same spot.
  if (len < 40 || off + len > b.size()) return std::nullopt;
  // Confines the reads below to this record, so a string without a terminator fails instead of
  // running on into the next one.
  auto entry = b.subspan(off, len);
  Entry e;
  e.value_a = get_be32(entry, 4);
  e.value_b = get_be32(entry, 8);
  e.path_state = get_be32(entry, 12);
  e.size = get_be64(entry, 16);
  e.value_c = get_be32(entry, 24);
  e.value_d = get_be32(entry, 28);
  e.value_e = entry[32];
  e.lun_id = entry[33];
  e.value_f = entry[34];
  e.sector_size = get_be32(entry, 36);
  std::string* fields[8] = {&e.label, &e.serial, &e.device, &e.string4, &e.string5, &e.string6, &e.inquiry, &e.string8};
  std::size_t p = 40;
  for (auto* f : fields) {
    // len is more than the bytes left, so the real limit is the end of the record. If the strings
    // run out early, p reaches that end and the whole record is refused.
    auto s = get_cstring(entry, p, len);
    if (!s) return std::nullopt;
    p += s->size() + 1;
    *f = std::move(*s);
  }
  if (length) *length = len;
  return e;
}

namespace {
// Fixed offsets of the single-entry reply. The string slots lie back to back, so the distance to
// the next offset is a slot's width: 1304 - 1048 = 256 for the label, 1336 - 1304 = 32 for the
// inquiry text. Moving one offset resizes its neighbour.
constexpr std::size_t kSingleValueA = 1024, kSingleValueB = 1028, kSingleSize = 1032, kSingleValueC = 1040,
                      kSingleValueD = 1044, kSingleLabel = 1048, kSingleInquiry = 1304, kSingleString8 = 1336,
                      kSingleSerial = 1400, kSingleDevice = 1464, kSingleString4 = 1720, kSinglePathState = 1976,
                      kSingleValueE = 1980, kSingleLun = 1981, kSingleSectorSize = 1984;
}  // namespace

// Fills in a buffer the caller owns and writes nothing below offset 1024. string5, string6 and
// value_f have no place in this layout and are dropped. A buffer that is too small is left
// unchanged.
void encode_single(const Entry& e, std::span<std::uint8_t> m) {
  if (m.size() < kSingleReplySize) return;
  put_be32(m, kSingleValueA, e.value_a);
  put_be32(m, kSingleValueB, e.value_b);
  put_be64(m, kSingleSize, e.size);
  put_be32(m, kSingleValueC, e.value_c);
  put_be32(m, kSingleValueD, e.value_d);
  put_cstring(m, kSingleLabel, e.label, kSingleInquiry - kSingleLabel);
  put_cstring(m, kSingleInquiry, e.inquiry, kSingleString8 - kSingleInquiry);
  put_cstring(m, kSingleString8, e.string8, kSingleSerial - kSingleString8);
  put_cstring(m, kSingleSerial, e.serial, kSingleDevice - kSingleSerial);
  put_cstring(m, kSingleDevice, e.device, kSingleString4 - kSingleDevice);
  put_cstring(m, kSingleString4, e.string4, kSinglePathState - kSingleString4);
  put_be32(m, kSinglePathState, e.path_state);
  m[kSingleValueE] = e.value_e;
  m[kSingleLun] = e.lun_id;
  put_be32(m, kSingleSectorSize, e.sector_size);
}

// Reverses encode_single; the fields that layout lacks keep their defaults. A single unterminated
// string refuses the whole reply.
std::optional<Entry> decode_single(std::span<const std::uint8_t> m) {
  if (m.size() < kSingleReplySize) return std::nullopt;
  Entry e;
  e.value_a = get_be32(m, kSingleValueA);
  e.value_b = get_be32(m, kSingleValueB);
  e.size = get_be64(m, kSingleSize);
  e.value_c = get_be32(m, kSingleValueC);
  e.value_d = get_be32(m, kSingleValueD);
  // The widths are written out here, while encode_single derives them from the offsets, so a
  // layout change must touch both.
  struct Field {
    std::string* out;
    std::size_t off, width;
  } fields[] = {{&e.label, kSingleLabel, 256},  {&e.inquiry, kSingleInquiry, 32}, {&e.string8, kSingleString8, 64},
                {&e.serial, kSingleSerial, 64}, {&e.device, kSingleDevice, 256},  {&e.string4, kSingleString4, 256}};
  for (auto& f : fields) {
    // The width includes the terminator and get_cstring's limit doesn't, hence the - 1.
    auto s = get_cstring(m, f.off, f.width - 1);
    if (!s) return std::nullopt;
    *f.out = std::move(*s);
  }
  e.path_state = get_be32(m, kSinglePathState);
  e.value_e = m[kSingleValueE];
  e.lun_id = m[kSingleLun];
  e.sector_size = get_be32(m, kSingleSectorSize);
  return e;
}

}  // namespace disks

// ---------------------------------------------------------------------------
namespace fsm {

// Writes only the body, from offset 24 on, and skips the gaps between fields. A buffer from
// frame::make already has its header and holds zeros in those gaps.
void encode_volume_status(const VolumeStatus& s, std::span<std::uint8_t> m) {
  put_be16(m, 24, s.flags);
  put_be16(m, 26, s.clients);
  put_be16(m, 28, s.stripe_groups);
  put_be16(m, 30, s.devices);
  put_be32(m, 32, s.block_size);
  put_be32(m, 44, s.message_buffer_size);
  put_be64(m, 56, s.creation_us);
  put_be64(m, 80, s.total_blocks);
  put_be64(m, 88, s.free_blocks);
}

// The wide form has third_count at offset 40, which moves every later field by 8 bytes:
// free_blocks from 40 to 48, the name from 104 to 112. The narrow form leaves that count out, so
// writer and reader must agree on the form.
void encode_stripe_group(const StripeGroupStatus& s, bool wide, std::span<std::uint8_t> m) {
  put_be32(m, 24, s.flags);
  put_be64(m, 32, s.total_blocks);
  if (wide) {
    put_be64(m, 40, s.third_count);
    put_be64(m, 48, s.free_blocks);
    put_be32(m, 80, s.devices);
    put_be32(m, 88, s.modify_value);
    put_be16(m, 92, s.multipath);
    put_be32(m, 96, s.breadth);
    put_be32(m, 100, s.native_key);
    put_cstring(m, 112, s.name, 256);
  } else {
    put_be64(m, 40, s.free_blocks);
    put_be32(m, 72, s.devices);
    put_be32(m, 80, s.modify_value);
    put_be16(m, 84, s.multipath);
    put_be32(m, 88, s.breadth);
    put_be32(m, 92, s.native_key);
    put_cstring(m, 104, s.name, 256);
  }
}

void encode_client(const Client& c, std::span<std::uint8_t> m) {
  put_be32(m, 28, c.slot_flags);
  put_be32(m, 32, c.type);
  put_be32(m, 36, c.word36);
  put_be32(m, 40, c.word40);
  // The field has 32 bits, so only the low half of a wider value is sent.
  put_be32(m, 44, static_cast<std::uint32_t>(c.uptime));
  put_be64(m, 48, c.value48);
  put_be32(m, 56, c.address);
}

// The numbers are decoded even when the name is bad, so name_ok must be checked before the name is
// used.
QuotaRequest decode_quota_request(std::span<const std::uint8_t> m) {
  QuotaRequest r;
  r.operation = get_be32(m, 24);
  r.time_limit = get_be32(m, 28);
  r.hard_blocks = get_be64(m, 32);
  r.soft_blocks = get_be64(m, 40);
  // The name takes the rest of the message from offset 48; the further - 1 reserves its last byte
  // for the terminator.
  auto name = get_cstring(m, 48, kQuotaSize - 48 - 1);
  if (name) {
    r.name = std::move(*name);
  } else {
    r.name_ok = false;
  }
  return r;
}

// Not the request layout: offsets 48 to 63 hold usage, status and remaining time here, so the name
// starts at 64 instead of 48.
void encode_quota_reply(const QuotaReply& r, std::span<std::uint8_t> m) {
  put_be32(m, 24, r.result);
  put_be32(m, 28, r.time_limit);
  put_be64(m, 32, r.hard_blocks);
  put_be64(m, 40, r.soft_blocks);
  put_be64(m, 48, r.used_blocks);
  put_be32(m, 56, r.status);
  put_be32(m, 60, static_cast<std::uint32_t>(r.time_remaining));
  put_cstring(m, 64, r.name, kQuotaSize - 64);
}

}  // namespace fsm

// ---------------------------------------------------------------------------
namespace auth {

// Turns the bytes into big-endian 32-bit words. Words beyond a short input become 0 without any
// error, so the caller must check the length.
Block decode_block(std::span<const std::uint8_t> bytes) {
  Block b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = get_be32(bytes, 4 * i);
  return b;
}

// The inverse of decode_block. put_be32 skips words that don't fit, so kBlockSize has to be 4
// bytes per word of Block for nothing to be lost.
std::array<std::uint8_t, kBlockSize> encode_block(const Block& b) {
  std::array<std::uint8_t, kBlockSize> out{};
  for (std::size_t i = 0; i < b.size(); ++i) put_be32(out, 4 * i, b[i]);
  return out;
}

}  // namespace auth

}  // namespace fssim
