// Port mapper requests (list, start, stop, activate, disk list) and FSM
// requests (status, stripe groups, clients, quotas): the bytes the library
// sends, checked against messages built by hand from the wire tables, and
// what it makes of well-formed, failing, short and lying replies.
#include <cstdlib>
#include <map>
#include <new>
#include <string>

#include "platform/clock.h"

#include "tests/tqadmin/tqadmin_fixture.h"

using namespace tqtest;

// Allocation failure on demand: while a FailingAllocations lives, requests
// of exactly its size fail on its thread.
namespace {
// Zero means that no size is refused. The variable is thread-local, so an armed refusal does not
// touch allocations made by other threads.
thread_local std::size_t t_refused_size = 0;
}

// Not inlined: seen through, malloc's pointer reaching operator delete looks
// like a mismatched pair to the compiler.
[[gnu::noinline]] void* operator new(std::size_t size) {
  // The test for zero keeps a zero-byte request from matching the idle value of t_refused_size.
  // The comparison is for equality, so smaller and larger requests still go through while a
  // refusal is armed.
  if (size != 0 && size == t_refused_size) throw std::bad_alloc();
  // malloc(0) may return null without having failed, which would be taken for lack of memory here,
  // so a zero-byte request asks for one byte instead.
  if (void* p = std::malloc(size ? size : 1)) return p;
  throw std::bad_alloc();
}
// Memory from the replaced operator new comes from malloc, so both the plain and the sized delete
// have to hand it to free.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

struct FailingAllocations {
  // Instances do not nest: the destructor sets the size back to 0, not to the value before, so the
  // end of an inner one would also disarm the outer one.
  explicit FailingAllocations(std::size_t size) { t_refused_size = size; }
  ~FailingAllocations() { t_refused_size = 0; }
  FailingAllocations(const FailingAllocations&) = delete;
  FailingAllocations& operator=(const FailingAllocations&) = delete;
};

// --- port mapper requests ----------------------------------------------------------

// A port mapper that answers each message type with a reply from the table
// (or status 1 for types the test left out).
class PortMapper : public TQAdminTest {
 protected:
  void SetUp() override {
    TQAdminTest::SetUp();
    // The handler reads the tables at the time of each request, so a test may call reply() or
    // listing() after SetUp and between calls. It takes mutex_ for this, as both setters do.
    port_mapper([this](const Bytes& m) {
      std::uint16_t type = rd16(m, 24);
      std::lock_guard g(mutex_);
      // List requests are answered from listing_ by the index at offset 30, ahead of the lookup in
      // replies_, so a reply() set for type 3 has no effect. An index past the last entry gets
      // status 1, which the library reports as the end of the list.
      if (type == 3) {
        std::uint16_t index = rd16(m, 30);
        return index < listing_.size() ? listing_[index] : list_reply(1, 0, 0, "0.0.0.0", 0, "");
      }
      auto it = replies_.find(type);
      return it != replies_.end() ? it->second : pm(type, 1);
    });
    ns_ = connect_ns();
  }

  void reply(std::uint16_t type, Bytes b) {
    std::lock_guard g(mutex_);
    replies_[type] = std::move(b);
  }
  void listing(std::vector<Bytes> entries) {
    std::lock_guard g(mutex_);
    listing_ = std::move(entries);
  }
  // The last message of a type that reached the port mapper.
  Bytes last(std::uint16_t type) {
    // An empty result means that no such message arrived, and tests use it to show that a refused
    // call sent nothing. The size check keeps rd16 at offset 24 within messages shorter than 26
    // bytes.
    Bytes found;
    for (const Bytes& m : pm_->received()) {
      if (m.size() >= 26 && rd16(m, 24) == type) found = m;
    }
    return found;
  }

  std::mutex mutex_;
  std::map<std::uint16_t, Bytes> replies_;
  std::vector<Bytes> listing_;
  int ns_ = -1;
  char text_[TQADMIN_ERROR_TEXT_SIZE] = {};
};

TEST_F(PortMapper, ListSendsTheIndexAndDecodesTheEntry) {
  // One 16-bit word carries two values: the top bit is the state and the low 15 bits are the
  // priority. 0x8005 gives active with priority 5, 0x0005 inactive with priority 5, and 0xFFFF
  // active with priority 0x7FFF.
  struct Case {
    std::uint16_t flags;
    int state;
    int priority;
  } cases[] = {{0x8005, STATE_ACTIVE, 5}, {0x0005, STATE_INACTIVE, 5}, {0xFFFF, STATE_ACTIVE, 0x7FFF}};
  for (const Case& c : cases) {
    // Two blank entries come first, so the expected values can only be found if index 2 really
    // travels in the request.
    listing({list_reply(0, 0, 0, "0.0.0.0", 0, ""), list_reply(0, 0, 0, "0.0.0.0", 0, ""),
             list_reply(0, 4321, c.flags, "10.1.2.3", 777, "vol1")});
    TQAdminFSMListRecord record;
    ASSERT_EQ(TQAdmin_NSListFsm(ns_, 2, &record, text_), 0) << text_;
    Bytes expected = pm(3);
    be16(expected, 30, 2);
    EXPECT_EQ(last(3), expected);
    EXPECT_EQ(record.index, 2);
    EXPECT_EQ(record.state, c.state);
    EXPECT_EQ(record.priority, c.priority);
    // The address is compared byte by byte as it lies in memory. It has to stay in network order,
    // whatever the byte order of the host.
    Bytes address(4);
    std::memcpy(address.data(), &record.address, 4);
    EXPECT_EQ(address, (Bytes{10, 1, 2, 3}));
    EXPECT_EQ(record.port, 4321);
    EXPECT_EQ(record.pid, 777);
    EXPECT_STREQ(record.name, "vol1");
  }
}

TEST_F(PortMapper, ListPastTheEndGivesEndOfList) {
  // No listing is set, so even index 0 is past the end and the port mapper answers with status 1.
  TQAdminFSMListRecord record;
  EXPECT_EQ(TQAdmin_NSListFsm(ns_, 0, &record, text_), TQADMIN_EOF);
}

TEST_F(PortMapper, ListNameWithoutNulIsCutAtItsWidth) {
  // The 984 characters leave the decoder no terminator to stop at. It has to keep 255 of them and
  // add the NUL itself.
  listing({list_reply(0, 1, 0, "10.0.0.1", 1, std::string(984, 'n'))});
  TQAdminFSMListRecord record;
  ASSERT_EQ(TQAdmin_NSListFsm(ns_, 0, &record, text_), 0);
  EXPECT_EQ(std::string(record.name), std::string(255, 'n'));
}

TEST_F(PortMapper, ListRefusesOtherConnections) {
  TQAdminFSMListRecord record;
  // The slot after ns_ is free and so has the wrong type. TQADMIN_MAX_CONNECTIONS below is the
  // first index outside the table, which must be refused before any slot is looked at.
  EXPECT_EQ(TQAdmin_NSListFsm(ns_ + 1, 0, &record, text_), -1);
  EXPECT_STREQ(text_, "Connection type mismatch");
  EXPECT_EQ(TQAdmin_NSListFsm(TQADMIN_MAX_CONNECTIONS, 0, &record, text_), -1);
}

TEST_F(PortMapper, StartSendsNameAndTargetAddressAndMapsTheStatus) {
  // Wire statuses 1 to 4 come back as results 2 to 5, each with its own text. A status outside
  // that range, here 9, counts as success just like 0.
  struct Case {
    std::uint16_t status;
    int result;
    const char* text;
  } cases[] = {
      {0, 0, "Success"},       {1, 2, "No FSM found"}, {2, 3, "FSM already exists"}, {3, 4, "FSM not configured"},
      {4, 5, "FSM not local"}, {9, 0, "Success"}};
  for (const Case& c : cases) {
    reply(4, pm(4, c.status));
    EXPECT_EQ(TQAdmin_FSMStart(ns_, "vol1", "localhost", text_), c.result) << c.status;
    EXPECT_STREQ(text_, c.text);
    Bytes expected = pm(4);
    // The request carries the address that "localhost" resolves to at offset 32, and the volume
    // name at offset 40.
    ipv4(expected, 32, "127.0.0.1");
    text(expected, 40, "vol1");
    EXPECT_EQ(last(4), expected);
  }
  // The extra connection to the target host is closed again.
  TQAdminConnection slot;
  // Going through the whole table shows a leftover connection in whatever slot it sits.
  for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) {
    TQAdmin_GetConnection(i, &slot);
    EXPECT_EQ(slot.type, i == ns_ ? TQADMIN_CONNECTION_NAME_SERVICE : TQADMIN_CONNECTION_FREE) << i;
  }
}

TEST_F(PortMapper, StateChangesCheckTypeAndPrivilege) {
  using Call = int (*)(int, const char*, const char*, char*);
  // The three calls share one signature, so the same checks run over all of them. The first call
  // of each round has privilege but the wrong connection, the second the right connection but no
  // privilege.
  const Call calls[] = {TQAdmin_FSMStart, TQAdmin_FSMStopByHost, TQAdmin_FSMActivate};
  for (Call call : calls) {
    EXPECT_EQ(call(ns_ + 1, "vol1", "localhost", text_), -1);
    EXPECT_STREQ(text_, "Connection type mismatch");
    TQAdmin_privileged = 0;
    EXPECT_EQ(call(ns_, "vol1", "localhost", text_), TQADMIN_EPERM);
    EXPECT_STREQ(text_, "Permission denied");
    // The flag is global, so it is set back to 1 before the next function is tried. Otherwise its
    // type check would run without privilege.
    TQAdmin_privileged = 1;
  }
  // Types 4, 5 and 10 are the start, stop and activate messages. None may reach the port mapper,
  // so both refusals have to come before anything is sent.
  EXPECT_TRUE(last(4).empty());
  EXPECT_TRUE(last(5).empty());
  EXPECT_TRUE(last(10).empty());
}

TEST_F(PortMapper, StopByHostFindsTheFsmOnThatHostAndSendsItsPort) {
  // The first entry matches by host alone and the second by name alone, so just the third fits
  // both. Its flags 0x0002 lack the active bit, which shows that an inactive entry can be stopped
  // too.
  listing({list_reply(0, 1111, 0x8001, "127.0.0.1", 10, "other"), list_reply(0, 2222, 0x8001, "10.9.9.9", 11, "vol1"),
           list_reply(0, 3333, 0x0002, "127.0.0.1", 12, "vol1")});
  reply(5, pm(5, 0));
  EXPECT_EQ(TQAdmin_FSMStopByHost(ns_, "vol1", "localhost", text_), 0);
  EXPECT_STREQ(text_, "Success");
  Bytes expected = pm(5);
  // The port at offset 26 comes from the matching list entry, since the caller passes no port.
  be16(expected, 26, 3333);
  ipv4(expected, 32, "127.0.0.1");
  text(expected, 40, "vol1");
  EXPECT_EQ(last(5), expected);
}

TEST_F(PortMapper, StopByHostOfAnUnlistedFsmSendsNothing) {
  // The name matches but the address does not. The call has to report the missing FSM from the
  // listing alone, without sending a stop message.
  listing({list_reply(0, 2222, 0x8001, "10.9.9.9", 11, "vol1")});
  EXPECT_EQ(TQAdmin_FSMStopByHost(ns_, "vol1", "localhost", text_), TQADMIN_ENOENT);
  EXPECT_STREQ(text_, "FSM not found");
  EXPECT_TRUE(last(5).empty());
}

TEST_F(PortMapper, ActivateSendsTheNameOnly) {
  // Status 1 is the sole failure among these. Status 2 gives the same result and text as 0.
  for (std::uint16_t status : {0, 1, 2}) {
    reply(10, pm(10, status));
    int result = TQAdmin_FSMActivate(ns_, "vol1", "localhost", text_);
    EXPECT_EQ(result, status == 1 ? TQADMIN_ENOENT : 0);
    EXPECT_STREQ(text_, status == 1 ? "FSM Not found" : "FSM Activated");
    // Unlike the start and stop messages, this one leaves the address field at offset 32 unset,
    // although the caller names a host.
    Bytes expected = pm(10);
    text(expected, 40, "vol1");
    EXPECT_EQ(last(10), expected);
  }
}

TEST_F(PortMapper, StateChangeWithoutAnAnswerFails) {
  reply(4, Bytes{});  // the port mapper hangs up
  EXPECT_EQ(TQAdmin_FSMStart(ns_, "vol1", "localhost", text_), -1);
  EXPECT_STREQ(text_, "Connection reset by peer");
}

// --- disk list -------------------------------------------------------------------------

struct DiskEntry {
  std::uint32_t valueA, valueB, pathState;
  std::uint64_t size;
  std::uint32_t valueC, valueD;
  std::uint8_t valueE, lun, valueF;
  std::uint32_t sectorSize;
  std::vector<std::string> strings;  // label, serial, device, 4, 5, 6, inquiry, 8
};

Bytes disk_entry(const DiskEntry& e) {
  // An entry is a fixed part of 40 bytes followed by its strings, each with a NUL. For kDisk1 the
  // strings take 7+5+9+3+3+3+5+3 = 38 bytes, so the length is 78.
  std::size_t length = 40;
  for (const auto& s : e.strings) length += s.size() + 1;
  Bytes b(length, 0);
  // The entry starts with its own length, which is what lets a decoder step to the next one when
  // the strings vary in size.
  be32(b, 0, static_cast<std::uint32_t>(length));
  be32(b, 4, e.valueA);
  be32(b, 8, e.valueB);
  be32(b, 12, e.pathState);
  be64(b, 16, e.size);
  be32(b, 24, e.valueC);
  be32(b, 28, e.valueD);
  b[32] = e.valueE;
  b[33] = e.lun;
  b[34] = e.valueF;
  be32(b, 36, e.sectorSize);
  std::size_t at = 40;
  for (const auto& s : e.strings) {
    text(b, at, s);
    // The step of one extra byte leaves a zero from the cleared buffer behind each string as its
    // terminator. An empty string still takes that one byte.
    at += s.size() + 1;
  }
  return b;
}

Bytes disk_reply(std::uint32_t generation, const std::vector<Bytes>& entries, std::uint16_t status = 0,
                 int count = -1) {
  std::size_t length = 40;
  for (const auto& e : entries) length += e.size();
  Bytes b = frame(length);
  be16(b, 24, 23);
  // A count of 0 or more replaces the true number of entries, which lets a test build a reply that
  // promises more than it holds. The default of -1 keeps the true number.
  be16(b, 26, count >= 0 ? count : static_cast<std::uint16_t>(entries.size()));
  be16(b, 28, status);
  be32(b, 32, generation);
  std::size_t at = 40;
  for (const auto& e : entries) {
    std::copy(e.begin(), e.end(), b.begin() + at);
    at += e.size();
  }
  return b;
}

// The values differ from field to field, so two swapped fields show up in the comparison. The size
// needs more than 32 bits, which a truncated read would lose.
const DiskEntry kDisk1{
    1, 2, 3, 0x123456789ULL, 4, 5, 6, 7, 8, 512, {"Label1", "SER1", "/dev/sdb", "s4", "s5", "s6", "INQ1", "s8"}};
// The label, serial and inquiry strings are longer than the record's fields, and several others
// are empty. The entry takes 466 bytes in all.
const DiskEntry kDisk2{11,
                       12,
                       13,
                       1ULL << 40,
                       14,
                       15,
                       16,
                       17,
                       18,
                       4096,
                       {std::string(300, 'L'), std::string(70, 'S'), "/dev/sdc", "", "", "", std::string(40, 'I'), ""}};

TEST_F(PortMapper, DiskListRequestAndEntries) {
  reply(23, disk_reply(77, {disk_entry(kDisk1), disk_entry(kDisk2)}));
  TQAdminDiskRecord records[4];
  int count = -1;
  std::uint32_t generation = 0;
  // The arguments after the handle are the first index, 0, and the room in the array, 4. They
  // travel at offsets 30 and 36 of the request.
  ASSERT_EQ(TQAdmin_NSGetDisks(ns_, 0, 4, records, &count, &generation, text_), 0) << text_;
  Bytes expected = frame(1024);
  be16(expected, 24, 23);
  be16(expected, 26, 8152);
  be16(expected, 30, 0);
  be32(expected, 36, 4);
  EXPECT_EQ(last(23), expected);
  // The reply holds fewer entries than there is room for, so the count has to come from the reply
  // and not from the request.
  ASSERT_EQ(count, 2);
  EXPECT_EQ(generation, 77u);

  const TQAdminDiskRecord& a = records[0];
  EXPECT_STREQ(a.labelName, "Label1");
  EXPECT_STREQ(a.serialNumber, "SER1");
  EXPECT_STREQ(a.deviceName, "/dev/sdb");
  // This is the fourth string on the wire and string8 the last. The fifth and sixth lie between
  // them and must be stepped over for the inquiry string to come out right.
  EXPECT_STREQ(a.string4, "s4");
  EXPECT_STREQ(a.inquiryString, "INQ1");
  EXPECT_STREQ(a.string8, "s8");
  EXPECT_EQ(a.valueA, 1u);
  EXPECT_EQ(a.valueB, 2u);
  EXPECT_EQ(a.pathState, 3u);
  EXPECT_EQ(a.size, 0x123456789ULL);
  EXPECT_EQ(a.valueC, 4u);
  EXPECT_EQ(a.valueD, 5u);
  EXPECT_EQ(a.valueE, 6u);
  EXPECT_EQ(a.lunId, 7u);
  EXPECT_EQ(a.sectorSize, 512u);

  // Strings are cut at the widths of the wire form, and the entries after
  // an over-long one are still found.
  const TQAdminDiskRecord& b = records[1];
  EXPECT_EQ(std::string(b.labelName), std::string(255, 'L'));
  EXPECT_EQ(std::string(b.serialNumber), std::string(63, 'S'));
  EXPECT_STREQ(b.deviceName, "/dev/sdc");
  EXPECT_EQ(std::string(b.inquiryString), std::string(31, 'I'));
  EXPECT_EQ(b.size, 1ULL << 40);
}

TEST_F(PortMapper, LaterIndexWithAnotherGenerationReportsAChange) {
  reply(23, disk_reply(9, {disk_entry(kDisk2)}));
  TQAdminDiskRecord record;
  int count = 0;
  // The generation goes both ways: the caller passes the one it knows and gets back the one in the
  // reply. With 8 passed and 9 answered, the call reports a change and stores 9, so the repeated
  // call below passes 9 and succeeds.
  std::uint32_t generation = 8;
  EXPECT_EQ(TQAdmin_NSGetDisks(ns_, 1, 1, &record, &count, &generation, text_), TQADMIN_CHANGED);
  EXPECT_EQ(generation, 9u);
  Bytes request = last(23);
  EXPECT_EQ(rd16(request, 30), 1);
  // The same generation again is no change.
  EXPECT_EQ(TQAdmin_NSGetDisks(ns_, 1, 1, &record, &count, &generation, text_), 0);
  EXPECT_EQ(count, 1);
}

TEST_F(PortMapper, NonZeroStatusMeansNoMoreDisks) {
  reply(23, disk_reply(1, {}, 1));
  TQAdminDiskRecord record;
  int count = -1;
  // The end of the list still sets the count to 0, unlike the failures tested further down, which
  // leave it alone. A caller that has no use for the generation may pass null.
  EXPECT_EQ(TQAdmin_NSGetDisks(ns_, 3, 1, &record, &count, nullptr, text_), TQADMIN_EOF);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(TQAdmin_NSGetDisk(ns_, 3, &record, text_), TQADMIN_EOF);
}

TEST_F(PortMapper, RefreshAsksForARescanAndNoEntries) {
  // A rescan uses the same message type as the disk list, with 0x8000 in the field that otherwise
  // holds the first index. The number of entries wanted at offset 36 stays unset.
  reply(23, disk_reply(1, {}));
  EXPECT_EQ(TQAdmin_NSRefreshDisks(ns_), 0);
  Bytes expected = frame(1024);
  be16(expected, 24, 23);
  be16(expected, 26, 8152);
  be16(expected, 30, 0x8000);
  EXPECT_EQ(last(23), expected);
}

Bytes single_disk_reply() {
  // The type 21 reply describes one disk with each string at a fixed offset and of fixed width,
  // such as 256 bytes for the label at 1048. The order also differs from type 23: the inquiry
  // string comes second and the path state after the strings.
  Bytes b = frame(1992);
  be16(b, 24, 21);
  be32(b, 1024, 101);
  be32(b, 1028, 102);
  be64(b, 1032, 0xABCDEF012345ULL);
  be32(b, 1040, 103);
  be32(b, 1044, 104);
  text(b, 1048, "SingleLabel");
  text(b, 1304, std::string(32, 'Q'));  // no NUL within its 32 bytes
  text(b, 1336, "str8");
  text(b, 1400, "SERIAL9");
  text(b, 1464, "/dev/sdz");
  text(b, 1720, "four");
  be32(b, 1976, 2);
  b[1980] = 5;
  b[1981] = 6;
  be32(b, 1984, 2048);
  return b;
}

TEST_F(PortMapper, PortMapperWithoutType23IsAskedWithType21) {
  // This particular error on type 23 makes the library try type 21. Another error code does not,
  // as the first case of DiskListFailures shows.
  reply(23, frame_error(255, 1));
  reply(21, single_disk_reply());
  TQAdminDiskRecord records[3];
  int count = 0;
  std::uint32_t generation = 5;
  ASSERT_EQ(TQAdmin_NSGetDisks(ns_, 0, 3, records, &count, &generation, text_), 0) << text_;
  Bytes expected = frame(1024);
  be16(expected, 24, 21);
  EXPECT_EQ(last(21), expected);
  ASSERT_EQ(count, 1);
  // The type 21 form yields no generation, so the caller's 5 is replaced by 0. The count is 1
  // although there was room for three.
  EXPECT_EQ(generation, 0u);
  const TQAdminDiskRecord& d = records[0];
  EXPECT_EQ(d.valueA, 101u);
  EXPECT_EQ(d.valueB, 102u);
  EXPECT_EQ(d.size, 0xABCDEF012345ULL);
  EXPECT_EQ(d.valueC, 103u);
  EXPECT_EQ(d.valueD, 104u);
  EXPECT_STREQ(d.labelName, "SingleLabel");
  EXPECT_EQ(std::string(d.inquiryString), std::string(31, 'Q'));
  EXPECT_STREQ(d.string8, "str8");
  EXPECT_STREQ(d.serialNumber, "SERIAL9");
  EXPECT_STREQ(d.deviceName, "/dev/sdz");
  EXPECT_STREQ(d.string4, "four");
  EXPECT_EQ(d.pathState, 2u);
  EXPECT_EQ(d.valueE, 5u);
  EXPECT_EQ(d.lunId, 6u);
  EXPECT_EQ(d.sectorSize, 2048u);
}

TEST_F(PortMapper, DiskListFailures) {
  Bytes oversized = frame(24);
  // The word at offset 4 now has 9000 in its low bits, while the frame is only 24 bytes long. The
  // call has to fail on the header instead of waiting for the rest.
  be32(oversized, 4, 0xC4000000u | 9000);
  Bytes lying_entry = disk_reply(1, {disk_entry(kDisk1)});
  be32(lying_entry, 40, 5000);  // entry longer than the reply
  Bytes zero_entry = disk_reply(1, {disk_entry(kDisk1)});
  // A reader that steps by the entry length would make no headway on a length of 0, so it has to
  // be refused.
  be32(zero_entry, 40, 0);
  // The reply announces three entries but has bytes for one, so decoding has to stop at the end of
  // the data and not at the count.
  Bytes too_many = disk_reply(1, {disk_entry(kDisk1)}, 0, 3);
  // 1500 bytes are fewer than the 1992 of a full type 21 reply.
  Bytes short_single = frame(1500);
  struct Case {
    const char* name;
    Bytes reply23;
    Bytes reply21;
    const char* text;
  } cases[] = {
      {"other error", frame_error(1, EIO), {}, "Input/output error"},
      {"type 21 fails too", frame_error(255, 1), frame_error(255, 1), "message not supported"},
      {"oversized header", oversized, {}, "Invalid argument"},
      {"entry past the reply", lying_entry, {}, "Invalid argument"},
      {"entry of length 0", zero_entry, {}, "Invalid argument"},
      {"more entries than bytes", too_many, {}, "Invalid argument"},
      {"short type 21 reply", frame_error(255, 1), short_single, "Invalid argument"},
  };
  for (const Case& c : cases) {
    // A fresh connection each time: a refused header leaves the stream
    // unsynchronised.
    TQAdmin_NSDisconnect(ns_);
    ns_ = connect_ns();
    reply(23, c.reply23);
    // Cases that should not fall back leave this reply empty, which makes the port mapper hang up.
    // A needless type 21 request would therefore change the error text and be noticed.
    reply(21, c.reply21);
    TQAdminDiskRecord records[3];
    // The records, the count and the generation start with recognisable values, so the checks
    // below can tell whether a failed call wrote to the caller's variables.
    std::memset(records, 0x5A, sizeof records);
    int count = -7;
    std::uint32_t generation = 42;
    EXPECT_EQ(TQAdmin_NSGetDisks(ns_, 0, 3, records, &count, &generation, text_), -1) << c.name;
    EXPECT_STREQ(text_, c.text) << c.name;
    EXPECT_EQ(count, -7) << c.name;
    EXPECT_EQ(generation, 42u) << c.name;
    EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(records)[0], 0x5A) << c.name;
  }
}

// --- FSM requests ------------------------------------------------------------------------

Bytes status_reply(std::uint16_t flags, std::uint32_t block_size) {
  // The last argument of frame is the request code, which the handlers below read at byte 9. The
  // counts for clients, stripe groups and devices are 16 bits wide at offsets 26, 28 and 30, and
  // the block totals are 64 bits wide at 80 and 88.
  Bytes b = frame(96, 2, 2);
  be16(b, 24, flags);
  be16(b, 26, 3);
  be16(b, 28, 2);
  be16(b, 30, 5);
  be32(b, 32, block_size);
  be32(b, 44, 65536);
  be64(b, 56, 1700000000123456ULL);
  be64(b, 72, 99);
  be64(b, 80, 1000000);
  be64(b, 88, 250000);
  return b;
}

// An FSM behind the port mapper: it answers the administrative connection
// request, and every other request code from the test's table.
class Fsm : public TQAdminTest {
 protected:
  void SetUp() override {
    TQAdminTest::SetUp();
    fsm([this](const Bytes& m) {
      std::uint8_t code = m[9];
      if (code == 7) return admin_tap_;
      std::lock_guard g(mutex_);
      if (code == 2) return status_;
      auto it = answers_.find(code);
      // The function from the table runs while mutex_ is held. It must not call answer() or
      // status(), which would lock the same mutex again.
      return it != answers_.end() ? it->second(m) : frame_error(1, EINVAL);
    });
    port_mapper([this](const Bytes& m) {
      std::uint16_t type = rd16(m, 24);
      if (type == 12) return locate_reply(locate_status_, fsm_->port());
      // One volume is listed, active and with priority 3. An index above 0 falls through to status
      // 1, which ends the list.
      if (type == 3 && rd16(m, 30) == 0) return list_reply(0, 0, 0x8003, "127.0.0.1", 1234, "vol1");
      return pm(type, 1);
    });
    ns_ = connect_ns();
  }

  // An FSM connection for the listed volume.
  int connect_fsm() {
    // The connect call takes a list record, so the volume is looked up first. The result is a
    // handle, or -1 with the reason in text_.
    TQAdminFSMListRecord record;
    EXPECT_EQ(TQAdmin_NSListFsm(ns_, 0, &record, text_), 0);
    return TQAdmin_FSMConnect(ns_, &record, text_);
  }

  void answer(std::uint8_t code, std::function<Bytes(const Bytes&)> fn) {
    std::lock_guard g(mutex_);
    answers_[code] = std::move(fn);
  }
  // The new status is used from the next status request on, so a test can change the flags or the
  // block size on a connection that is already open.
  void status(std::uint16_t flags, std::uint32_t block_size = 4096) {
    std::lock_guard g(mutex_);
    status_ = status_reply(flags, block_size);
  }
  std::vector<Bytes> fsm_requests(std::uint8_t code) {
    std::vector<Bytes> out;
    for (const Bytes& m : fsm_->received()) {
      if (m[9] == code) out.push_back(m);
    }
    return out;
  }

  std::mutex mutex_;
  std::map<std::uint8_t, std::function<Bytes(const Bytes&)>> answers_;
  Bytes status_ = status_reply(0, 4096);
  Bytes admin_tap_ = frame(24, 2, 7);
  std::uint16_t locate_status_ = 0;
  int ns_ = -1;
  char text_[TQADMIN_ERROR_TEXT_SIZE] = {};
};

std::uint64_t message_number(const Bytes& m) {
  std::uint64_t n = 0;
  // The number takes bytes 16 to 23 with the lowest first, unlike the big-endian fields around it.
  // The loop starts at the highest byte: with 2 at offset 16, 1 at offset 17 and zeros after, the
  // result is 1 * 256 + 2 = 258.
  for (int i = 7; i >= 0; --i) n = n << 8 | m[16 + i];
  return n;
}

TEST_F(Fsm, ConnectLocatesTheFsmAndOpensAnAdministrativeConnection) {
  int handle = connect_fsm();
  ASSERT_GE(handle, 0) << text_;
  // On success the text buffer holds the FSM's port in decimal instead of an error.
  EXPECT_STREQ(text_, std::to_string(fsm_->port()).c_str());

  Bytes locate;
  for (const Bytes& m : pm_->received()) {
    if (rd16(m, 24) == 12) locate = m;
  }
  Bytes expected_locate = pm(12);
  text(expected_locate, 40, "vol1");
  EXPECT_EQ(locate, expected_locate);

  auto taps = fsm_requests(7);
  ASSERT_EQ(taps.size(), 1u);
  Bytes expected_tap = frame(24, 2, 7);
  // The message number is not known in advance, so it is copied from the request that arrived. All
  // the other bytes still have to match.
  std::copy(taps[0].begin() + 16, taps[0].end(), expected_tap.begin() + 16);
  EXPECT_EQ(taps[0], expected_tap);

  TQAdminConnection slot;
  TQAdmin_GetConnection(handle, &slot);
  EXPECT_EQ(slot.type, TQADMIN_CONNECTION_FSM);
  EXPECT_STREQ(slot.fsmName, "vol1");
  EXPECT_EQ(slot.priority, 3u);
  EXPECT_EQ(slot.useCount, 1);
  char host[TQADMIN_HOST_SIZE];
  in_addr a{htonl(INADDR_LOOPBACK)};
  // The name of the loopback address depends on the machine, so the expected host is looked up the
  // same way and not written out.
  EXPECT_STREQ(slot.host, TQAdmin_GetHostFromIp(a.s_addr, host));

  // The same volume shares the connection.
  EXPECT_EQ(connect_fsm(), handle);
  TQAdmin_GetConnection(handle, &slot);
  EXPECT_EQ(slot.useCount, 2);
  EXPECT_EQ(fsm_->connections(), 1);
}

TEST_F(Fsm, RequestsCarryTheNextMessageNumberLowByteFirst) {
  int handle = connect_fsm();
  TQAdminFSMStatus st;
  ASSERT_EQ(TQAdmin_FSMStat(handle, &st), 0);
  ASSERT_EQ(TQAdmin_FSMStat(handle, &st), 0);
  auto taps = fsm_requests(7);
  auto stats = fsm_requests(2);
  ASSERT_EQ(taps.size(), 1u);
  ASSERT_EQ(stats.size(), 2u);
  std::uint64_t n = message_number(taps[0]);
  EXPECT_NE(n, 0u);
  Bytes expected = frame(24, 2, 2);
  // The connection request and the status requests draw on one counter, so the first status
  // request carries n + 1. Byte i holds bits 8*i and up: for 256, offset 16 holds 0 and offset 17
  // holds 1.
  for (int i = 0; i < 8; ++i) expected[16 + i] = static_cast<std::uint8_t>((n + 1) >> (8 * i));
  EXPECT_EQ(stats[0], expected);
  EXPECT_EQ(message_number(stats[1]), n + 2);
}

TEST_F(Fsm, LocateFailuresExplainThemselves) {
  char host[TQADMIN_HOST_SIZE];
  TQAdmin_GetHostFromIp(htonl(INADDR_LOOPBACK), host);
  struct Case {
    std::uint16_t status;
    std::string text;
  } cases[] = {{5, "File System Manager \"vol1\" on " + std::string(host) + " is on standby.\n"},
               {3, "Could not find File System Manager for \"vol1\" on " + std::string(host) + ".\n"}};
  for (const Case& c : cases) {
    locate_status_ = c.status;
    EXPECT_EQ(connect_fsm(), -1);
    EXPECT_EQ(std::string(text_), c.text);
    TQAdminConnection slot;
    // The failed attempt would have used the slot after ns_, so that slot has to be free again
    // afterwards.
    TQAdmin_GetConnection(ns_ + 1, &slot);
    EXPECT_EQ(slot.type, TQADMIN_CONNECTION_FREE);
  }
  // Both refusals come from the port mapper's answer, before the FSM is contacted.
  EXPECT_EQ(fsm_->connections(), 0);
}

TEST_F(Fsm, WaitingForAStandbyAsksOnceASecondUpToThirtyTimes) {
  // Sleeps are added up on the fake clock, so the test can check the waiting time without spending
  // it.
  platform::FakeClock clock;
  platform::ScopedClock scoped(&clock);
  std::atomic<int> standby_answers{2};
  FakePeer& peer = port_mapper([&](const Bytes&) {
    // The counter is read before it is lowered: 2 and 1 answer standby, and 0 answers with the
    // port. That makes three requests with two waits of one second between them.
    bool standby = standby_answers-- > 0;
    return locate_reply(standby ? 5 : 0, fsm_->port());
  });
  // This call returns a bare socket and not a handle from the connection table, so the test has to
  // close it itself.
  int sock = tqadmin::FsmConnect("localhost", "vol1", true, text_, true);
  EXPECT_GE(sock, 0) << text_;
  ::close(sock);
  EXPECT_EQ(clock.slept(), std::chrono::seconds(2));
  auto asked = peer.received();
  ASSERT_EQ(asked.size(), 3u);
  // These requests go out as type 2, whereas TQAdmin_FSMConnect locates the volume with type 12.
  Bytes expected = pm(2);
  text(expected, 40, "vol1");
  for (const Bytes& m : asked) EXPECT_EQ(m, expected);

  // 1000 is far more than the library will ask for, so the limit of 30 requests ends the wait.
  // There is no sleep after the last request, which adds 29 seconds to the 2 from before.
  standby_answers = 1000;
  EXPECT_EQ(tqadmin::FsmConnect("localhost", "vol1", true, text_, true), -1);
  EXPECT_STREQ(text_, "File System Manager \"vol1\" on localhost is on standby.\n");
  EXPECT_EQ(peer.received().size(), 3u + 30u);
  EXPECT_EQ(clock.slept(), std::chrono::seconds(2 + 29));
}

TEST_F(Fsm, RefusedAdministrativeConnection) {
  // A reset connection gets an extra hint about too many connections. Other errors get just the
  // reason after the common prefix.
  struct Case {
    std::uint16_t code;
    const char* text;
  } cases[] = {{ECONNRESET,
                "Admin Tap Connection to FSM failed. - Connection reset by peer\nFSM may have too many connections "
                "active.\n"},
               {EACCES, "Admin Tap Connection to FSM failed. - Permission denied"}};
  for (const Case& c : cases) {
    admin_tap_ = frame_error(1, c.code);
    EXPECT_EQ(connect_fsm(), -1);
    EXPECT_STREQ(text_, c.text);
  }
}

TEST_F(Fsm, VolumeStatusFields) {
  // All of the low 13 bits are set except bit 1. With 0x0001 further down, only
  // globalSuperUserEnabled may remain, which ties that field to bit 0.
  status(0x1FFF & ~0x0002, 8192);
  int handle = connect_fsm();
  TQAdminFSMStatus st;
  ASSERT_EQ(TQAdmin_FSMStat(handle, &st), 0);
  EXPECT_EQ(st.globalSuperUserEnabled, 1);
  EXPECT_EQ(st.windowsSecurityEnabled, 1);
  EXPECT_EQ(st.bandwidthManagementEnabled, 1);
  EXPECT_EQ(st.qosEnabled, 1);
  EXPECT_EQ(st.quotasEnabled, 1);
  EXPECT_EQ(st.flagBit11, 1);
  EXPECT_EQ(st.connectedClients, 3);
  EXPECT_EQ(st.stripeGroups, 2);
  EXPECT_EQ(st.devices, 5);
  EXPECT_EQ(st.blockSize, 8192u);
  EXPECT_EQ(st.messageBufferSize, 65536u);
  EXPECT_EQ(st.creationTime, 1700000000123456ULL);
  EXPECT_EQ(st.totalBlocks, 1000000u);
  EXPECT_EQ(st.freeBlocks, 250000u);

  status(0x0001);
  ASSERT_EQ(TQAdmin_FSMStat(handle, &st), 0);
  EXPECT_EQ(st.globalSuperUserEnabled, 1);
  EXPECT_EQ(st.windowsSecurityEnabled + st.bandwidthManagementEnabled + st.qosEnabled + st.quotasEnabled + st.flagBit11,
            0);
}

TEST_F(Fsm, RequestsNeedAnFsmConnection) {
  TQAdminFSMStatus st;
  TQAdminStripeGroup sg;
  TQAdminQuota q{};
  // The handles cover the ways to be wrong: a port mapper connection, a free slot, the first index
  // past the table, and a negative index.
  EXPECT_EQ(TQAdmin_FSMStat(ns_, &st), -1);
  EXPECT_EQ(TQAdmin_FSMStat(ns_ + 1, &st), -1);
  EXPECT_EQ(TQAdmin_StripeGroupStat(TQADMIN_MAX_CONNECTIONS, 0, &sg), -1);
  EXPECT_EQ(TQAdmin_GetUserQuota(-1, "u", &q), -1);
  std::vector<TQAdminClient> clients;
  EXPECT_EQ(TQAdmin_GetClientList(ns_ + 1, &clients), -1);
}

TEST_F(Fsm, ShortStatusReplyIsAnError) {
  int handle = connect_fsm();
  {
    std::lock_guard g(mutex_);
    // The reply has the right code but 60 of its 96 bytes, so it ends before the block totals. The
    // status record must then stay as it was, which the 0x77 filling shows.
    status_ = frame(60, 2, 2);
  }
  TQAdminFSMStatus st;
  std::memset(&st, 0x77, sizeof st);
  EXPECT_EQ(TQAdmin_FSMStat(handle, &st), -1);
  EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&st)[0], 0x77);
}

struct StripeGroupCase {
  const char* name;
  bool form64;
  // Without this function the test framework would print the parameter as raw bytes, including a
  // pointer that changes from run to run.
  friend void PrintTo(const StripeGroupCase& c, std::ostream* os) { *os << c.name; }
};

class StripeGroups : public Fsm, public ::testing::WithParamInterface<StripeGroupCase> {};

// The reply of each form, field by field at that form's offsets.
Bytes stripe_group_reply(bool form64, std::uint16_t multipath, const std::string& name) {
  struct Offsets {
    std::size_t third, free, devices, multipath, breadth, native, name;
  };
  // The longer form inserts a 64-bit count at offset 40, which moves every later field up by 8:
  // the free blocks from 40 to 48, the name from 104 to 112. The 0 for the short form is a
  // placeholder that is not written to.
  const Offsets o = form64 ? Offsets{40, 48, 80, 92, 96, 100, 112} : Offsets{0, 40, 72, 84, 88, 92, 104};
  Bytes b = frame(o.name + name.size() + 1, 2, form64 ? 18 : 3);
  be32(b, 24, 0x0001 | 0x0004 | 0x0100);  // enabled, metadata, realtime
  be32(b, 28, 0xDEAD);
  be64(b, 32, 5000);
  if (form64) be64(b, o.third, 77);
  be64(b, o.free, 1200);
  be32(b, o.devices, 4);
  be16(b, o.multipath, multipath);
  be32(b, o.breadth, 16);
  be32(b, o.native, 0x1234);
  text(b, o.name, name);
  return b;
}

TEST_P(StripeGroups, FormFollowsTheStatusFlag) {
  const bool form64 = GetParam().form64;
  // The library picks the request code from flag 0x1000 of the volume status: 18 if it is set, 3
  // if not.
  status(form64 ? 0x1000 : 0x0000);
  struct Method {
    // The known wire values 0, 1 and 2 map to the named methods. An unknown one, here 3, has to
    // give 0 and not an error.
    std::uint16_t wire;
    int method;
  } methods[] = {{0, TQADMIN_MULTIPATH_ROTATE}, {1, TQADMIN_MULTIPATH_STATIC}, {2, TQADMIN_MULTIPATH_STICKY}, {3, 0}};
  int handle = connect_fsm();
  for (const Method& m : methods) {
    // The lambda refers to the loop variable, so it is good for this round alone. The request is
    // made in the same round, and the next round installs a new answer.
    answer(form64 ? 18 : 3, [&](const Bytes&) { return stripe_group_reply(form64, m.wire, "DataGroup"); });
    TQAdminStripeGroup g;
    ASSERT_EQ(TQAdmin_StripeGroupStat(handle, 1, &g), 0);
    EXPECT_EQ(g.multipathMethod, m.method) << m.wire;
    EXPECT_STREQ(g.name, "DataGroup");
    EXPECT_EQ(g.index, 1);
    EXPECT_EQ(g.indexPlusOne, 2);
    EXPECT_EQ(g.enabled, 1);
    EXPECT_EQ(g.metadata, 1);
    EXPECT_EQ(g.journal, 0);
    EXPECT_EQ(g.realtime, 1);
    EXPECT_EQ(g.exclusive, 0);
    EXPECT_EQ(g.devices, 4u);
    EXPECT_EQ(g.stripeBreadth, 16u);
    EXPECT_EQ(g.nativeKeyValue, 0x1234u);
    EXPECT_EQ(g.one, 1);
    EXPECT_EQ(g.totalBlocks, 5000u);
    EXPECT_EQ(g.freeBlocks, 1200u);
    // The short form has no such count, so the field must be set to 0 and not left as it was.
    EXPECT_EQ(g.thirdCount, form64 ? 77u : 0u);
  }
  auto requests = fsm_requests(form64 ? 18 : 3);
  ASSERT_FALSE(requests.empty());
  Bytes expected = frame(32, 2, form64 ? 18 : 3);
  be32(expected, 24, 1);
  std::copy(requests[0].begin() + 16, requests[0].begin() + 24, expected.begin() + 16);
  EXPECT_EQ(requests[0], expected);
  // The form must be chosen from the status beforehand, not found by trying the other code first.
  EXPECT_TRUE(fsm_requests(form64 ? 3 : 18).empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, StripeGroups,
                         ::testing::Values(StripeGroupCase{"Code18", true}, StripeGroupCase{"Code3", false}),
                         [](const auto& info) { return info.param.name; });

Bytes client_reply(std::uint32_t flags, std::uint32_t type, std::uint32_t uptime, const char* address) {
  Bytes b = frame(60, 2, 10);
  be32(b, 28, flags);
  be32(b, 32, type);
  be32(b, 36, 0xAAAA);
  be32(b, 40, 0xBBBB);
  be32(b, 44, uptime);
  be64(b, 48, 0xCCCCDDDDEEEEULL);
  ipv4(b, 56, address);
  return b;
}

TEST_F(Fsm, ClientListSkipsEmptySlotsButTheFirst) {
  std::vector<Bytes> slots = {client_reply(0, 2, 100, "0.0.0.0"), client_reply(1, 3, 50, "10.0.0.5"),
                              client_reply(2, 3, 40, "10.0.0.6"), client_reply(0, 3, 30, "10.0.0.7"),
                              client_reply(3, 5, 0xFFFFFFFF, "10.0.0.8")};
  // The list has no count of its own: the library asks for slot after slot until the FSM answers
  // ENOENT.
  answer(10, [slots](const Bytes& m) {
    std::uint32_t index = rd32(m, 24);
    return index < slots.size() ? slots[index] : frame_error(1, ENOENT);
  });
  int handle = connect_fsm();
  std::vector<TQAdminClient> clients;
  // Slots 0 and 3 both have flags of 0. Slot 0 is kept all the same, while slot 3 is left out, so
  // four of the five remain.
  ASSERT_EQ(TQAdmin_GetClientList(handle, &clients), 4);
  ASSERT_EQ(clients.size(), 4u);
  EXPECT_EQ(clients[0].index, 0);
  EXPECT_EQ(clients[0].type, 2);
  EXPECT_EQ(clients[0].uptime, 100);
  EXPECT_EQ(clients[1].index, 1);
  EXPECT_EQ(clients[1].type, 3);
  EXPECT_EQ(clients[1].word40, 0xBBBBu);
  EXPECT_EQ(clients[1].value48, 0xCCCCDDDDEEEEULL);
  Bytes address(4);
  std::memcpy(address.data(), &clients[1].address, 4);
  EXPECT_EQ(address, (Bytes{10, 0, 0, 5}));
  EXPECT_EQ(clients[2].index, 2);
  // The index is the slot number and not the place in the list, so the fourth client has index 4.
  // Its uptime of 0xFFFFFFFF is read as signed and gives -1.
  EXPECT_EQ(clients[3].index, 4);
  EXPECT_EQ(clients[3].uptime, -1);

  auto requests = fsm_requests(10);
  // Five slots and the request for index 5 that ends the list make six.
  ASSERT_EQ(requests.size(), 6u);
  Bytes expected = frame(32, 2, 10);
  be32(expected, 24, 3);
  std::copy(requests[3].begin() + 16, requests[3].begin() + 24, expected.begin() + 16);
  EXPECT_EQ(requests[3], expected);
}

TEST_F(Fsm, ClientListEndsOrFailsWithTheExchange) {
  int handle = connect_fsm();
  answer(10, [](const Bytes&) { return frame_error(1, ENOENT); });
  std::vector<TQAdminClient> clients(2);
  // ENOENT on the first slot is an empty list and not a failure, so the two old elements are
  // cleared. An EIO after one good reply fails the whole call instead.
  EXPECT_EQ(TQAdmin_GetClientList(handle, &clients), 0);
  EXPECT_TRUE(clients.empty());

  answer(10, [](const Bytes& m) { return rd32(m, 24) == 0 ? client_reply(1, 3, 1, "1.2.3.4") : frame_error(1, EIO); });
  clients.resize(1);
  EXPECT_EQ(TQAdmin_GetClientList(handle, &clients), -1);
  EXPECT_STREQ(TQAdmin_ErrorText(), "Who failed - Input/output error");
  EXPECT_EQ(clients.size(), 1u);
}

// The client list cannot grow: the call fails with the reason, the process
// (the host daemon, in real use) goes on. The call runs in a child process
// on this connection, so a library that ends its process shows as that.
TEST_F(Fsm, ClientListWithoutMemoryFailsTheCallOnly) {
  answer(10,
         [](const Bytes& m) { return rd32(m, 24) < 3 ? client_reply(1, 3, 1, "1.2.3.4") : frame_error(1, ENOENT); });
  int handle = connect_fsm();
  const ChildOutcome child = in_child([handle] {
    std::vector<TQAdminClient> clients(1);
    int rc = 0;
    {
      // This is the allocation with room for 20 clients. If the library asked for another size,
      // nothing would be refused and the result below would not start with -1. The inner scope
      // ends the refusal before the result string is built.
      FailingAllocations refuse(20 * sizeof(TQAdminClient));
      rc = TQAdmin_GetClientList(handle, &clients);
    }
    return std::to_string(rc) + " " + std::to_string(clients.size()) + " " + TQAdmin_ErrorText();
  });
  ASSERT_TRUE(child.exited_zero && !child.text.empty()) << "the client list ended its process: " << child.ended;
  const std::string& result = child.text;
  // The call failed with the reason and left the caller's list as it was.
  EXPECT_EQ(result.rfind("-1 1 ", 0), 0u) << result;
  EXPECT_NE(result.find("Out of memory"), std::string::npos) << result;
  std::vector<TQAdminClient> clients;
  // The same connection in the parent process has to stay usable and deliver all three clients.
  EXPECT_EQ(TQAdmin_GetClientList(handle, &clients), 3);
}

// --- quotas -------------------------------------------------------------------------------------

Bytes quota_reply(std::uint32_t result, std::uint32_t status, const std::string& name, std::uint64_t hard = 2,
                  std::uint64_t soft = 1, std::uint64_t used = 3) {
  Bytes b = frame(304, 2, 13);
  // The word at offset 24 tells whether a record follows, and the one at 56 is the status. Limits
  // and usage are counted in blocks. The name starts at 64, while requests carry it at 48.
  be32(b, 24, result);
  be32(b, 28, 7);
  be64(b, 32, hard);
  be64(b, 40, soft);
  be64(b, 48, used);
  be32(b, 56, status);
  be32(b, 60, static_cast<std::uint32_t>(-5));
  text(b, 64, name);
  return b;
}

class Quotas : public Fsm {
 protected:
  void SetUp() override {
    // The connection has to exist before a test runs, so the tests may change the reply or the
    // volume status but not the way the connection is made.
    Fsm::SetUp();
    handle_ = connect_fsm();
    ASSERT_GE(handle_, 0);
  }
  void replies(Bytes b) {
    answer(13, [b](const Bytes&) { return b; });
  }
  int handle_ = -1;
};

TEST_F(Quotas, SetSendsLimitsInBlocksAndReportsBytes) {
  replies(quota_reply(1, 0, "ignored", 2, 1, 3));
  TQAdminQuota q{};
  // Limits are converted to whole blocks, rounded down: 10000 / 4096 gives 2 and 5000 / 4096 gives
  // 1. The reply is converted back, so the caller reads 8192 and 4096 and not the values it passed
  // in.
  q.hardLimit = 10000;
  q.softLimit = 5000;
  q.timeLimit = 7;
  ASSERT_EQ(TQAdmin_SetUserQuota(handle_, "alice", &q), 0);
  auto requests = fsm_requests(13);
  ASSERT_EQ(requests.size(), 1u);
  Bytes expected = frame(304, 2, 13);
  be32(expected, 24, 2);
  be32(expected, 28, 7);
  be64(expected, 32, 2);
  be64(expected, 40, 1);
  text(expected, 48, "alice");
  std::copy(requests[0].begin() + 16, requests[0].begin() + 24, expected.begin() + 16);
  EXPECT_EQ(requests[0], expected);
  EXPECT_STREQ(q.name, "alice");
  EXPECT_EQ(q.type, TQADMIN_QUOTA_USER);
  EXPECT_EQ(q.hardLimit, 8192u);
  EXPECT_EQ(q.softLimit, 4096u);
  EXPECT_EQ(q.amountUsed, 3u * 4096);
  EXPECT_EQ(q.timeLimit, 7u);
  EXPECT_EQ(q.timeRemaining, -5);
  // A volume status precedes the quota request.
  EXPECT_EQ(fsm_requests(2).size(), 1u);
}

TEST_F(Quotas, GetAsksByNameAndKeepsTheNameAsked) {
  replies(quota_reply(1, 0, "other", 10, 8, 4));
  TQAdminQuota q{};
  TQAdmin_privileged = 0;  // reading needs no privilege
  ASSERT_EQ(TQAdmin_GetGroupQuota(handle_, "staff", &q), 0);
  Bytes request = fsm_requests(13).back();
  // The word at offset 24 selects the operation: 1 reads a group quota, as 2 sets a user quota
  // above and 4 lists user quotas below.
  EXPECT_EQ(rd32(request, 24), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(request.data() + 48)), "staff");
  EXPECT_EQ(rd32(request, 28), 0u);
  // The reply says "other", but the record has to keep the name that was asked for.
  EXPECT_STREQ(q.name, "staff");
  EXPECT_EQ(q.type, TQADMIN_QUOTA_GROUP);
  EXPECT_EQ(q.hardLimit, 10u * 4096);
}

TEST_F(Quotas, ResultsOfGetAndSet) {
  // Status 22 and a reply without a record both mean that there is no such quota. Other codes,
  // from the status or from the exchange, are returned as they are and not as -1, and a short
  // reply gives EINVAL.
  struct Case {
    const char* name;
    Bytes reply;
    int result;
  } cases[] = {
      {"no such record", quota_reply(1, 22, ""), TQADMIN_ENOENT},
      {"no record follows", quota_reply(0, 0, ""), TQADMIN_ENOENT},
      {"other status", quota_reply(1, 5, ""), 5},
      {"exchange error", frame_error(1, EACCES), EACCES},
      {"short reply", frame(40, 2, 13), EINVAL},
  };
  for (const Case& c : cases) {
    replies(c.reply);
    TQAdminQuota q{};
    std::memset(q.name, 'x', 10);
    q.hardLimit = 4096;
    EXPECT_EQ(TQAdmin_GetUserQuota(handle_, "bob", &q), c.result) << c.name;
    EXPECT_EQ(TQAdmin_SetUserQuota(handle_, "bob", &q), c.result) << c.name;
    EXPECT_EQ(q.name[0], 'x') << c.name;  // untouched on failure
  }
}

TEST_F(Quotas, SetWithoutBlockSizeOrPrivilegeSendsNothing) {
  replies(quota_reply(1, 0, "u"));
  TQAdminQuota q{};
  q.hardLimit = 10000;
  // With a block size of 0 the limits in bytes cannot be turned into blocks, so the call has to
  // stop after the status request.
  status(0, 0);
  EXPECT_EQ(TQAdmin_SetUserQuota(handle_, "u", &q), -1);
  // The block size is valid again, so the missing privilege is the only reason left for the next
  // two refusals. Listing needs privilege, although reading a single quota does not.
  status(0, 4096);
  TQAdmin_privileged = 0;
  EXPECT_EQ(TQAdmin_SetGroupQuota(handle_, "g", &q), TQADMIN_EPERM);
  EXPECT_EQ(TQAdmin_ListUserQuotas(handle_, &q), TQADMIN_EPERM);
  EXPECT_TRUE(fsm_requests(13).empty());
}

TEST_F(Quotas, ListingWalksByPreviousName) {
  std::vector<std::string> names = {"alice", "bob"};
  answer(13, [names](const Bytes& m) {
    // The record's name is the position in the listing: an empty one asks for the first quota, and
    // each later request sends the name from the reply before. The caller therefore has to pass
    // the same record again unchanged.
    std::string previous(reinterpret_cast<const char*>(m.data() + 48));
    if (previous.empty()) return quota_reply(1, 0, names[0]);
    if (previous == names[0]) return quota_reply(1, 0, names[1]);
    // No record together with status 2 marks the end of the listing.
    return quota_reply(0, 2, "");
  });
  TQAdminQuota q{};
  std::vector<std::string> seen;
  int result;
  while ((result = TQAdmin_ListUserQuotas(handle_, &q)) == 0) seen.emplace_back(q.name);
  EXPECT_EQ(result, TQADMIN_EOF);
  EXPECT_EQ(seen, names);
  for (const Bytes& m : fsm_requests(13)) EXPECT_EQ(rd32(m, 24), 4u);
}

TEST_F(Quotas, ListingResults) {
  struct Case {
    const char* name;
    Bytes reply;
    int result;
    const char* record_name;  // nullptr: untouched
  } cases[] = {
      {"no records", quota_reply(0, 2, ""), TQADMIN_EOF, nullptr},
      {"empty name", quota_reply(1, 0, ""), 22, "????"},
      {"other status", quota_reply(1, 13, "x"), 13, nullptr},
  };
  for (const Case& c : cases) {
    replies(c.reply);
    TQAdminQuota q{};
    std::strcpy(q.name, "prev");
    EXPECT_EQ(TQAdmin_ListGroupQuotas(handle_, &q), c.result) << c.name;
    EXPECT_STREQ(q.name, c.record_name != nullptr ? c.record_name : "prev") << c.name;
  }
  // The name field runs to the end of the 304-byte reply: 240 bytes arrive.
  replies(quota_reply(1, 0, std::string(240, 'n')));
  // The name fills offsets 64 to 303 without a NUL, so the library has to bound the copy at 240
  // bytes and terminate it itself.
  TQAdminQuota q{};
  ASSERT_EQ(TQAdmin_ListGroupQuotas(handle_, &q), 0);
  EXPECT_EQ(std::string(q.name), std::string(240, 'n'));
}

}  // namespace
