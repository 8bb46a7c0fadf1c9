// Byte layouts of fssim's encoders and decoders against messages built by
// hand from the protocol tables.
#include "fssim/wire.h"

#include <gtest/gtest.h>

#include "tests/fssim/fssim_test_util.h"

namespace {

using fssim_test::be16;
using fssim_test::be32;
using fssim_test::be64;
using fssim_test::Bytes;
using fssim_test::cstr;

// The message has a fixed size of 1024 bytes, its first 24 are zero, and its fields follow in
// network byte order. Single bytes are compared for the port and the address, so the byte order is
// checked without relying on the be16 and be32 helpers.
TEST(PortMapperMessage, ListReplyFieldsSitAtTheirOffsets) {
  fssim::pm::Message m;
  m.type = fssim::pm::kList;
  m.port = 0xBEEF;
  m.status = 0;
  m.word30 = 0x8005;
  m.address = 0x0A000102;  // 10.0.1.2
  m.word36 = 4242;
  m.name = "Media";
  Bytes b = fssim::pm::encode(m);
  ASSERT_EQ(b.size(), 1024u);
  for (std::size_t i = 0; i < 24; ++i) EXPECT_EQ(b[i], 0) << i;
  EXPECT_EQ(be16(b, 24), 3);
  EXPECT_EQ(b[26], 0xBE);
  EXPECT_EQ(b[27], 0xEF);
  EXPECT_EQ(be16(b, 28), 0);
  EXPECT_EQ(b[30], 0x80);
  EXPECT_EQ(b[31], 0x05);
  EXPECT_EQ(b[32], 10);
  EXPECT_EQ(b[33], 0);
  EXPECT_EQ(b[34], 1);
  EXPECT_EQ(b[35], 2);
  EXPECT_EQ(be32(b, 36), 4242u);
  EXPECT_EQ(cstr(b, 40), "Media");
  // The name starts at 40 and has five letters, so its terminator belongs at 45.
  EXPECT_EQ(b[45], 0);
}

TEST(PortMapperMessage, DecodesAHandBuiltStopRequest) {
  // Built by the test helper and not by encode(), so a mistake shared by the encoder and decoder
  // cannot cancel itself out.
  Bytes b = fssim_test::pm_message(5, "Vol.1", 0x7F000002, 0, 40001);
  auto m = fssim::pm::decode(b);
  EXPECT_EQ(m.type, 5);
  EXPECT_EQ(m.port, 40001);
  EXPECT_EQ(m.address, 0x7F000002u);
  EXPECT_EQ(m.name, "Vol.1");
  EXPECT_TRUE(m.name_terminated);
}

TEST(PortMapperMessage, UnterminatedNameIsFlagged) {
  // No zero byte occurs anywhere, so the name is cut at 255 characters and flagged; callers must
  // look at the flag before they use the name.
  Bytes b(1024, 'A');
  auto m = fssim::pm::decode(b);
  EXPECT_FALSE(m.name_terminated);
  EXPECT_EQ(m.name.size(), 255u);
}

TEST(FramedHeader, EncodesMagicTagLengthAndLittleEndianMessageNumber) {
  fssim::frame::Header h;
  h.request_class = 2;
  h.code = 18;
  h.error_flag = 1;
  h.argument = 0x0102;
  h.error_code = 2;
  // Eight different bytes make the order visible: this number travels low byte first, unlike the
  // other multi-byte fields of the header.
  h.message_number = 0x1122334455667788ull;
  Bytes b = fssim::frame::make(h, 368);
  ASSERT_EQ(b.size(), 368u);
  EXPECT_EQ(be32(b, 0), 0xC0C1C2C3u);
  EXPECT_EQ(b[4], 0xC4);
  // The second word packs the tag into its top byte and the length into the lower 24 bits, so 368
  // gives 0xC4000170.
  EXPECT_EQ(be32(b, 4) & 0xFFFFFF, 368u);
  EXPECT_EQ(b[8], 2);
  EXPECT_EQ(b[9], 18);
  EXPECT_EQ(b[10], 0);
  EXPECT_EQ(b[11], 1);
  EXPECT_EQ(be16(b, 12), 0x0102);
  EXPECT_EQ(be16(b, 14), 2);
  EXPECT_EQ(b[16], 0x88);  // low byte first
  EXPECT_EQ(b[23], 0x11);
}

// Each bad row changes one part of a good header. The short length is 0x17 = 23, one less than the
// 24-byte header itself. The good row announces 32 bytes while only 24 are present and still
// decodes, so this step does not require the body to have arrived.
TEST(FramedHeader, DecoderRejectsBadMagicTagAndLength) {
  struct Row {
    const char* what;
    std::uint32_t word0, word1;
    fssim::frame::HeaderError error;
  } rows[] = {
      {"good", 0xC0C1C2C3, 0xC4000020, fssim::frame::HeaderError::None},
      {"magic", 0xC0C1C2C4, 0xC4000020, fssim::frame::HeaderError::BadMagic},
      {"tag", 0xC0C1C2C3, 0xC5000020, fssim::frame::HeaderError::BadTag},
      {"short length", 0xC0C1C2C3, 0xC4000017, fssim::frame::HeaderError::BadLength},
  };
  for (const auto& r : rows) {
    Bytes b(24, 0);
    be32(b, 0, r.word0);
    be32(b, 4, r.word1);
    fssim::frame::HeaderError why{};
    auto h = fssim::frame::decode_header(b, &why);
    EXPECT_EQ(h.has_value(), r.error == fssim::frame::HeaderError::None) << r.what;
    EXPECT_EQ(why, r.error) << r.what;
  }
  EXPECT_FALSE(fssim::frame::decode_header(Bytes(10, 0)).has_value());
}

// Gives nearly every field its own value, so that swapped fields show up in the tests below, and a
// size that does not fit in 32 bits.
fssim::disks::Entry sample_entry() {
  fssim::disks::Entry e;
  e.value_a = 1;
  e.value_b = 2;
  e.path_state = 3;
  e.size = 0x100000000ull;
  e.value_c = 4;
  e.value_d = 5;
  e.value_e = 6;
  e.lun_id = 7;
  e.value_f = 8;
  e.sector_size = 512;
  e.label = "LUN1";
  e.serial = "SN1";
  e.device = "/dev/disk2";
  e.string4 = "s4";
  e.inquiry = "INQ";
  e.string8 = "s8";
  return e;
}

TEST(DiskEntry, FieldsAndStringsFollowTheEntryTable) {
  Bytes b = fssim::disks::encode_entry(sample_entry());
  // An entry starts with its own total length, which is padded to a multiple of 8.
  EXPECT_EQ(be32(b, 0), b.size());
  EXPECT_EQ(b.size() % 8, 0u);
  EXPECT_EQ(be32(b, 4), 1u);
  EXPECT_EQ(be32(b, 8), 2u);
  EXPECT_EQ(be32(b, 12), 3u);
  EXPECT_EQ(be64(b, 16), 0x100000000ull);
  EXPECT_EQ(be32(b, 24), 4u);
  EXPECT_EQ(be32(b, 28), 5u);
  EXPECT_EQ(b[32], 6);
  EXPECT_EQ(b[33], 7);
  EXPECT_EQ(b[34], 8);
  EXPECT_EQ(be32(b, 36), 512u);
  // label, serial, device, string 4, string 5, string 6, inquiry, string 8
  std::size_t p = 40;
  // The strings are packed one after the other behind the 40 fixed bytes, each with its
  // terminator: the label is at 40, the serial at 45 and the device at 49. A longer string
  // therefore moves all that follow it.
  for (const char* s : {"LUN1", "SN1", "/dev/disk2", "s4", "", "", "INQ", "s8"}) {
    EXPECT_EQ(cstr(b, p), s) << p;
    p += std::string(s).size() + 1;
  }
  auto back = fssim::disks::decode_entry(b, 0, nullptr);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->device, "/dev/disk2");
  EXPECT_EQ(back->string8, "s8");
}

TEST(DiskEntry, LongInquiryAndSerialAreCutToTheClientsWidths) {
  auto e = sample_entry();
  e.inquiry = std::string(40, 'i');
  e.serial = std::string(80, 's');
  auto back = fssim::disks::decode_entry(fssim::disks::encode_entry(e), 0, nullptr);
  ASSERT_TRUE(back);
  // One byte of each width is kept for the terminator: 32 bytes for the inquiry and 64 for the
  // serial, the same room they have in the single reply tested below.
  EXPECT_EQ(back->inquiry.size(), 31u);
  EXPECT_EQ(back->serial.size(), 63u);
}

// Covers three ways an entry can lie: a length reaching 8 bytes past the buffer, a length of 12
// that is smaller than the fixed part, and a correct length whose strings never end.
TEST(DiskEntry, LyingLengthOrMissingTerminatorIsRefused) {
  Bytes b = fssim::disks::encode_entry(sample_entry());
  Bytes longer = b;
  be32(longer, 0, static_cast<std::uint32_t>(b.size() + 8));
  EXPECT_FALSE(fssim::disks::decode_entry(longer, 0, nullptr));
  Bytes tiny = b;
  be32(tiny, 0, 12);
  EXPECT_FALSE(fssim::disks::decode_entry(tiny, 0, nullptr));
  Bytes unterminated(48, 'x');
  be32(unterminated, 0, 48);
  EXPECT_FALSE(fssim::disks::decode_entry(unterminated, 0, nullptr));
}

// Unlike the packed entry, this form gives each string a slot of fixed width, so offsets do not
// depend on the text. The path state, which precedes the size in the packed entry, comes after the
// strings here.
TEST(DiskSingleReply, FixedOffsetsOfTheOneEntryForm) {
  Bytes m(1992, 0);
  fssim::disks::encode_single(sample_entry(), m);
  EXPECT_EQ(be32(m, 1024), 1u);
  EXPECT_EQ(be32(m, 1028), 2u);
  EXPECT_EQ(be64(m, 1032), 0x100000000ull);
  EXPECT_EQ(be32(m, 1040), 4u);
  EXPECT_EQ(be32(m, 1044), 5u);
  EXPECT_EQ(cstr(m, 1048), "LUN1");
  EXPECT_EQ(cstr(m, 1304), "INQ");
  EXPECT_EQ(cstr(m, 1336), "s8");
  EXPECT_EQ(cstr(m, 1400), "SN1");
  EXPECT_EQ(cstr(m, 1464), "/dev/disk2");
  EXPECT_EQ(cstr(m, 1720), "s4");
  EXPECT_EQ(be32(m, 1976), 3u);
  EXPECT_EQ(m[1980], 6);
  EXPECT_EQ(m[1981], 7);
  EXPECT_EQ(be32(m, 1984), 512u);
}

TEST(DiskListRequest, IndexRescanBitAndMaximum) {
  Bytes r = fssim_test::framed(0, 0, 1024);
  be16(r, 24, 23);
  be16(r, 26, 8152);
  // One word carries two things: the top bit asks for a rescan and the remaining bits give the
  // first index, here 3.
  be16(r, 30, 0x8003);
  be32(r, 36, 9);
  auto d = fssim::disks::decode_request(r);
  EXPECT_EQ(d.type, 23);
  EXPECT_EQ(d.capacity, 8152);
  EXPECT_EQ(d.first_index, 3);
  EXPECT_TRUE(d.rescan);
  EXPECT_EQ(d.max_entries, 9u);
}

TEST(FsmReplies, VolumeStatusOffsets) {
  fssim::fsm::VolumeStatus s;
  s.flags = 0x1081;
  s.clients = 3;
  s.stripe_groups = 2;
  s.devices = 4;
  s.block_size = 4096;
  s.message_buffer_size = 4096;
  s.creation_us = 1700000000123456ull;
  s.total_blocks = 1000;
  s.free_blocks = 600;
  // The encoder fills a buffer that the caller has already sized. The first 24 bytes belong to the
  // frame header, so the payload starts at 24.
  Bytes m(96, 0);
  fssim::fsm::encode_volume_status(s, m);
  EXPECT_EQ(be16(m, 24), 0x1081);
  EXPECT_EQ(be16(m, 26), 3);
  EXPECT_EQ(be16(m, 28), 2);
  EXPECT_EQ(be16(m, 30), 4);
  EXPECT_EQ(be32(m, 32), 4096u);
  EXPECT_EQ(be32(m, 44), 4096u);
  EXPECT_EQ(be64(m, 56), 1700000000123456ull);
  EXPECT_EQ(be64(m, 80), 1000u);
  EXPECT_EQ(be64(m, 88), 600u);
}

// The narrow form leaves out the third count, which is 8 bytes wide. Everything behind it moves
// down by 8: free blocks from 48 to 40, the name from 112 to 104 and the whole message from 368 to
// 360 bytes.
TEST(FsmReplies, StripeGroupWideAndNarrowForms) {
  fssim::fsm::StripeGroupStatus s;
  s.flags = 0x405;
  s.total_blocks = 5000;
  s.third_count = 77;
  s.free_blocks = 4000;
  s.devices = 2;
  s.modify_value = 9;
  s.multipath = 2;
  s.breadth = 64;
  s.native_key = 11;
  s.name = "Data";
  Bytes wide(368, 0), narrow(360, 0);
  fssim::fsm::encode_stripe_group(s, true, wide);
  fssim::fsm::encode_stripe_group(s, false, narrow);
  EXPECT_EQ(be32(wide, 24), 0x405u);
  EXPECT_EQ(be64(wide, 32), 5000u);
  EXPECT_EQ(be64(wide, 40), 77u);
  EXPECT_EQ(be64(wide, 48), 4000u);
  EXPECT_EQ(be32(wide, 80), 2u);
  EXPECT_EQ(be32(wide, 88), 9u);
  EXPECT_EQ(be16(wide, 92), 2);
  EXPECT_EQ(be32(wide, 96), 64u);
  EXPECT_EQ(be32(wide, 100), 11u);
  EXPECT_EQ(cstr(wide, 112), "Data");
  EXPECT_EQ(be64(narrow, 32), 5000u);
  EXPECT_EQ(be64(narrow, 40), 4000u);
  EXPECT_EQ(be32(narrow, 72), 2u);
  EXPECT_EQ(be32(narrow, 80), 9u);
  EXPECT_EQ(be16(narrow, 84), 2);
  EXPECT_EQ(be32(narrow, 88), 64u);
  EXPECT_EQ(be32(narrow, 92), 11u);
  EXPECT_EQ(cstr(narrow, 104), "Data");
}

TEST(FsmReplies, ClientOffsets) {
  fssim::fsm::Client c;
  c.slot_flags = 1;
  c.type = 3;
  c.word40 = 6;
  c.uptime = -5;
  c.value48 = 0xAABBCCDDEEFF0011ull;
  c.address = 0xC0A80001;
  Bytes m(64, 0);
  fssim::fsm::encode_client(c, m);
  EXPECT_EQ(be32(m, 28), 1u);
  EXPECT_EQ(be32(m, 32), 3u);
  EXPECT_EQ(be32(m, 40), 6u);
  // The uptime is signed but travels as a 32-bit word, so -5 is sent as 0xFFFFFFFB and has to be
  // cast back.
  EXPECT_EQ(static_cast<std::int32_t>(be32(m, 44)), -5);
  EXPECT_EQ(be64(m, 48), 0xAABBCCDDEEFF0011ull);
  EXPECT_EQ(m[56], 192);
  EXPECT_EQ(m[57], 168);
  EXPECT_EQ(m[58], 0);
  EXPECT_EQ(m[59], 1);
}

TEST(FsmQuota, RequestDecodeAndReplyOffsets) {
  Bytes req = fssim_test::framed(2, 13, 304);
  be32(req, 24, 2);
  be32(req, 28, 7);
  be64(req, 32, 100);
  be64(req, 40, 50);
  std::string name = "alice";
  // Copies only the letters; the zero bytes already in the framed buffer end the name.
  std::copy(name.begin(), name.end(), req.begin() + 48);
  auto q = fssim::fsm::decode_quota_request(req);
  EXPECT_EQ(q.operation, 2u);
  EXPECT_EQ(q.time_limit, 7u);
  EXPECT_EQ(q.hard_blocks, 100u);
  EXPECT_EQ(q.soft_blocks, 50u);
  EXPECT_EQ(q.name, "alice");
  EXPECT_TRUE(q.name_ok);

  fssim::fsm::QuotaReply r;
  r.result = 1;
  r.time_limit = 7;
  r.hard_blocks = 100;
  r.soft_blocks = 50;
  r.used_blocks = 60;
  r.status = 22;
  r.time_remaining = -3;
  r.name = "alice";
  Bytes m(304, 0);
  fssim::fsm::encode_quota_reply(r, m);
  EXPECT_EQ(be32(m, 24), 1u);
  EXPECT_EQ(be32(m, 28), 7u);
  EXPECT_EQ(be64(m, 32), 100u);
  EXPECT_EQ(be64(m, 40), 50u);
  EXPECT_EQ(be64(m, 48), 60u);
  EXPECT_EQ(be32(m, 56), 22u);
  EXPECT_EQ(static_cast<std::int32_t>(be32(m, 60)), -3);
  // The name sits at 64 here but at 48 in the request, because the reply adds 16 bytes before it:
  // the used blocks, the status and the remaining time.
  EXPECT_EQ(cstr(m, 64), "alice");
}

TEST(FsmQuota, UnterminatedNameIsFlagged) {
  Bytes req = fssim_test::framed(2, 13, 304);
  // Fills the whole name field, the 256 bytes from 48 to the end of the message, so there is no
  // terminator to find.
  std::fill(req.begin() + 48, req.end(), 'x');
  EXPECT_FALSE(fssim::fsm::decode_quota_request(req).name_ok);
}

TEST(AuthBlock, TenBigEndianWords) {
  fssim::auth::Block b{};
  // Every word differs in its last byte and the bytes within a word differ too, so both swapped
  // words and a wrong byte order would be noticed.
  for (std::size_t i = 0; i < 10; ++i) b[i] = 0x01020300u + static_cast<std::uint32_t>(i);
  auto bytes = fssim::auth::encode_block(b);
  Bytes v(bytes.begin(), bytes.end());
  for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ(be32(v, 4 * i), b[i]);
  EXPECT_EQ(fssim::auth::decode_block(v), b);
}

TEST(Ipv4, ParseAndPrint) {
  // The value is compared only for rows marked ok. The others cover an octet above 255, too few or
  // too many octets, letters and a missing octet.
  struct Row {
    const char* text;
    bool ok;
    std::uint32_t value;
  } rows[] = {{"127.0.0.1", true, 0x7F000001},
              {"10.1.2.255", true, 0x0A0102FF},
              {"256.0.0.1", false, 0},
              {"1.2.3", false, 0},
              {"1.2.3.4.5", false, 0},
              {"a.b.c.d", false, 0},
              {"", false, 0},
              {"1..2.3", false, 0}};
  for (const auto& r : rows) {
    auto v = fssim::parse_ipv4(r.text);
    EXPECT_EQ(v.has_value(), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(*v, r.value) << r.text;
      // Printing has to give back the exact text that was parsed.
      EXPECT_EQ(fssim::ipv4_text(*v), r.text);
    }
  }
}

}  // namespace
