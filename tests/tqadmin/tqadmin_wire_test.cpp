// The framed exchange, the reply time-out, the authentication key and
// signature, the challenge exchange, and name resolution.
#include <arpa/inet.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "tests/tqadmin/tqadmin_fixture.h"
#include "tests/vectors/auth_signature_vectors.h"

using namespace tqtest;

namespace {

// --- framed exchange ------------------------------------------------------------

// A connected pair: the library's end and the peer's end.
struct SocketPair {
  // The constructor can only use EXPECT here, because ASSERT returns from a void function. A
  // failed pair therefore shows as a test failure and the body still runs.
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
  ~SocketPair() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // The library's end reads end-of-stream; its writes still go through.
  void end_peer_output() { ::shutdown(fd[1], SHUT_WR); }
  // fd[0] is the end passed to SendRcvMsg; fd[1] is the end the test reads and writes as the peer.
  int fd[2];
};

// One malformed or failing reply and the error code SendRcvMsg has to store for it. The return
// value is -1 in each case, so only the code tells the failures apart.
struct FrameCase {
  const char* name;
  Bytes reply;
  int expected_error;
  // GoogleTest finds this by argument-dependent lookup and prints the case name instead of dumping
  // the bytes of the struct.
  friend void PrintTo(const FrameCase& c, std::ostream* os) { *os << c.name; }
};

Bytes with_magic(std::uint32_t magic) {
  Bytes b = frame(24);
  be32(b, 0, magic);
  return b;
}

// The word at offset 4 holds the tag 0xC4 in its top byte and the length in the lower 24 bits, so
// the length must stay below 2^24 or it would spill into the tag. Only the announced length
// changes: the message itself stays 24 bytes long.
Bytes with_length(std::uint32_t length) {
  Bytes b = frame(24);
  be32(b, 4, 0xC4000000u | length);
  return b;
}

// Byte 4 is the top byte of the big-endian length word, so this replaces the tag and leaves the
// length of 24 as it was.
Bytes with_tag(std::uint8_t tag) {
  Bytes b = frame(24);
  b[4] = tag;
  return b;
}

class FramedReply : public TQAdminTest, public ::testing::WithParamInterface<FrameCase> {};

// The whole reply is queued before the call, so the test needs no second thread: SendRcvMsg sends
// its request and finds the answer waiting.
TEST_P(FramedReply, FailsWithItsError) {
  const FrameCase& c = GetParam();
  SocketPair s;
  ASSERT_TRUE(write_exact(s.fd[1], c.reply));
  // End-of-stream is what turns a short reply into ECONNRESET. With the peer's output left open,
  // the two short cases would wait for the reply time-out and give ETIMEDOUT instead.
  s.end_peer_output();
  // The buffer is larger than the capacity passed, so a write past the
  // capacity shows in the guard bytes.
  constexpr std::size_t kCapacity = 64;
  // The buffer has 128 bytes: 0 to 63 belong to the call, 64 to 127 are guard bytes.
  Bytes buffer(kCapacity + 64, 0xEE);
  Bytes request = frame(24, 2, 2);
  std::copy(request.begin(), request.end(), buffer.begin());
  int error = 0;
  EXPECT_EQ(tqadmin::SendRcvMsg(s.fd[0], buffer.data(), 24, kCapacity, &error), -1);
  EXPECT_EQ(error, c.expected_error);
  for (std::size_t i = kCapacity; i < buffer.size(); ++i)
    ASSERT_EQ(buffer[i], 0xEE) << "written past capacity at " << i;
}

// The length cases sit right at the limits: 65 is one above the capacity of 64, and 23 is one
// below the 24-byte header. A length of 40 is acceptable in itself, but only 24 bytes arrive
// before end-of-stream. An error flag with code 0 has to become EIO, so that a failed call never
// reports error 0.
INSTANTIATE_TEST_SUITE_P(Cases, FramedReply,
                         ::testing::Values(FrameCase{"BadMagic", with_magic(0xC0C1C2C4), EINVAL},
                                           FrameCase{"BadTag", with_tag(0xC5), EINVAL},
                                           FrameCase{"LengthAboveCapacity", with_length(65), EINVAL},
                                           FrameCase{"LengthBelowHeader", with_length(23), EINVAL},
                                           FrameCase{"ErrorFlagCarriesCode", frame_error(1, ENOENT), ENOENT},
                                           FrameCase{"ErrorFlagWithoutCode", frame_error(1, 0), EIO},
                                           FrameCase{"ShortHeader", Bytes{0xC0, 0xC1, 0xC2}, ECONNRESET},
                                           FrameCase{"BodyShorterThanLength", with_length(40), ECONNRESET}),
                         [](const auto& info) { return info.param.name; });

TEST_F(TQAdminTest, FramedExchangeWritesMagicAndLengthAndReadsTheWholeReply) {
  SocketPair s;
  // The reply is longer than the 32-byte request and comes back in the same buffer. The mark in
  // its last byte makes a reply cut short at the request's length visible.
  Bytes reply = frame(40, 2, 2);
  reply[39] = 0x5A;
  std::thread peer([&] {
    Bytes got(32);
    // A failed ASSERT leaves only this lambda. No reply is sent then, and the call under test
    // fails as well.
    ASSERT_TRUE(read_exact(s.fd[1], got.data(), got.size()));
    Bytes expected = frame(32, 2, 9);
    expected[24] = 7;
    EXPECT_EQ(got, expected);
    // The reply arrives in pieces.
    write_exact(s.fd[1], Bytes(reply.begin(), reply.begin() + 10));
    // The split at byte 10 falls inside the 24-byte header, so a single read may return less than
    // a header and the library has to keep reading for header and body alike.
    write_exact(s.fd[1], Bytes(reply.begin() + 10, reply.end()));
  });
  Bytes buffer(4096, 0);
  // Only bytes 8, 9 and 24 are filled in. Magic and length stay zero, so their presence in what
  // the peer receives proves that SendRcvMsg wrote them.
  buffer[8] = 2;
  buffer[9] = 9;
  buffer[24] = 7;
  int error = 0;
  EXPECT_EQ(tqadmin::SendRcvMsg(s.fd[0], buffer.data(), 32, buffer.size(), &error), 0);
  // The thread uses the socket pair and the reply by reference, so it has to end before they go
  // out of scope.
  peer.join();
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 40), reply);
}

TEST_F(TQAdminTest, SilentPeerTimesOut) {
  ::setenv("TIMEDWAIT_VALUE", "1", 1);
  // The peer's end stays open and says nothing, which keeps this apart from the end-of-stream
  // cases. The limit of one second keeps the test short.
  SocketPair s;
  Bytes buffer = frame(24, 2, 2);
  buffer.resize(4096);
  int error = 0;
  EXPECT_EQ(tqadmin::SendRcvMsg(s.fd[0], buffer.data(), 24, buffer.size(), &error), -1);
  EXPECT_EQ(error, ETIMEDOUT);
}

TEST_F(TQAdminTest, PeerThatStallsAfterTheHeaderTimesOut) {
  ::setenv("TIMEDWAIT_VALUE", "1", 1);
  // The header announces 200 bytes; only the header arrives.
  SocketPair t;
  // The complete header satisfies the first wait, and 176 bytes are still owed. The time limit
  // therefore has to hold for the body too, not just for the first byte.
  ASSERT_TRUE(write_exact(t.fd[1], with_length(200)));
  Bytes buffer = frame(24, 2, 2);
  buffer.resize(4096);
  int error = 0;
  EXPECT_EQ(tqadmin::SendRcvMsg(t.fd[0], buffer.data(), 24, buffer.size(), &error), -1);
  EXPECT_EQ(error, ETIMEDOUT);
}

// Zero, negative and non-numeric values fall back to 30 just as an unset variable does. The loop
// changes the variable between calls, so this also requires the value to be read anew at each
// call, not kept from the first.
TEST(ReplyTimeout, ComesFromTheEnvironmentWithThirtySecondsAsFallback) {
  struct Case {
    const char* value;
    int seconds;
  } cases[] = {{nullptr, 30}, {"0", 30}, {"-4", 30}, {"text", 30}, {"1", 1}, {"5", 5}, {"120", 120}};
  for (const Case& c : cases) {
    if (c.value != nullptr) {
      ::setenv("TIMEDWAIT_VALUE", c.value, 1);
    } else {
      ::unsetenv("TIMEDWAIT_VALUE");
    }
    EXPECT_EQ(tqadmin::reply_timeout_seconds(), c.seconds) << (c.value ? c.value : "unset");
  }
  ::unsetenv("TIMEDWAIT_VALUE");
}

// --- authentication key and signature -----------------------------------------------

const auto& kVectors = test_vectors::kAuthSignatures;
using SignatureVector = test_vectors::AuthSignature;

// The signature is computed from the vector's key, not from the key just derived. A fault in the
// key derivation thus fails the first comparison only, and the signature rule is judged on its
// own.
TEST(AuthSignature, KeyWordsAndSignaturesMatchTheReferenceVectors) {
  for (const SignatureVector& v : kVectors) {
    std::uint32_t key[16];
    tqadmin::auth_key_from_line(v.secret, key);
    EXPECT_EQ(std::vector<std::uint32_t>(key, key + 16), std::vector<std::uint32_t>(v.key.begin(), v.key.end()))
        << v.secret;
    std::uint32_t signature[4];
    tqadmin::auth_signature(v.key.data(), v.seed1, v.seed2, signature);
    EXPECT_EQ(std::vector<std::uint32_t>(signature, signature + 4),
              std::vector<std::uint32_t>(v.signature.begin(), v.signature.end()))
        << v.secret;
  }
}

TEST(AuthSignature, BlockTravelsAsTenBigEndianWords) {
  tqadmin::AuthBlock block;
  // Each word carries its index in the lowest byte. Word 3 is 0x01020303, so byte 12 must be 0x01
  // and byte 15 must be 3; a swapped byte order or a misplaced word breaks one of the two checks.
  for (int i = 0; i < 10; ++i) block.word[i] = 0x01020300u + i;
  std::uint8_t bytes[40];
  tqadmin::encode_auth_block(block, bytes);
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(bytes[4 * i], 0x01);
    EXPECT_EQ(bytes[4 * i + 3], i);
  }
}

// --- the challenge exchange -----------------------------------------------------------

Bytes block_bytes(const std::uint32_t (&w)[10]) {
  Bytes b(40);
  // The peer's blocks are built with be32 and not with encode_auth_block, so the library's encoder
  // is not checked against itself.
  for (int i = 0; i < 10; ++i) be32(b, 4 * i, w[i]);
  return b;
}

// A port mapper that demands authentication with vector 2's seeds. How it
// answers the client's challenge is up to `answer`.
class Challenge : public TQAdminTest {
 protected:
  using Answer = std::function<void(std::uint32_t (&w)[10])>;

  // Sets up the peer and the client's secret; the test makes the connection afterwards. The secret
  // is written before TQAdmin_Init because the key is taken up at initialisation. The handler
  // captures `answer` by value since it runs after this function has returned, and it captures the
  // fixture to leave the received messages there.
  void serve(Answer answer) {
    port_mapper_raw([this, answer](int fd, int) {
      Bytes first = read_message(fd);
      first_message_ = first;
      if (first.empty()) return;
      // Status 0 asks the client to go through the challenge; the block that follows would not be
      // expected after status 2.
      if (!write_exact(fd, pm(19, 0))) return;
      const SignatureVector& v = kVectors[1];
      // Layout of a block, ten words: 0 is the version, 2 and 3 are the sender's seeds, 4 to 7 the
      // signature, 8 and 9 the echoed seeds of the other side. The opening challenge has nothing
      // to sign or echo yet, so words 4 to 9 are zero.
      std::uint32_t challenge[10] = {1, 1700000000, v.seed1, v.seed2, 0, 0, 0, 0, 0, 0};
      write_exact(fd, block_bytes(challenge));
      Bytes reply(40);
      if (!read_exact(fd, reply.data(), 40)) return;
      // Stored before the answer goes out, so it is filled in by the time a connect that waits for
      // the answer succeeds.
      client_block_ = reply;
      std::uint32_t w[10];
      for (int i = 0; i < 10; ++i) w[i] = rd32(reply, 4 * i);
      std::uint32_t out[10] = {1, 1700000001, 0, 0, 0, 0, 0, 0, w[2], w[3]};
      std::uint32_t sig[4];
      // The client's own seeds, words 2 and 3 of its block, are signed with the shared key. This
      // is how the port mapper proves that it knows the secret too.
      tqadmin::auth_signature(v.key.data(), w[2], w[3], sig);
      std::copy(sig, sig + 4, out + 4);
      // The hook runs after signing, so a changed word no longer agrees with the signature or the
      // echo, and nothing is recomputed to hide it.
      answer(out);
      write_exact(fd, block_bytes(out));
      Bytes rest = read_message(fd);  // held open until the client closes
    });
    write_secret(kVectors[1].secret);
    TQAdmin_Init();
  }

  Bytes first_message_;
  Bytes client_block_;
};

TEST_F(Challenge, ClientSignsTheChallengeAndAcceptsACorrectAnswer) {
  // The empty hook sends the correct answer unchanged.
  serve([](std::uint32_t(&)[10]) {});
  EXPECT_EQ(AuthenticateConnection, 1);
  int handle = connect_ns();
  ASSERT_GE(handle, 0);
  EXPECT_EQ(first_message_, pm(19));
  ASSERT_EQ(client_block_.size(), 40u);
  const SignatureVector& v = kVectors[1];
  EXPECT_EQ(rd32(client_block_, 0), 1u);
  // Words 4 to 7 lie at bytes 16 to 31. The expected signature is the vector's, since the
  // challenge used that vector's seeds.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(rd32(client_block_, 16 + 4 * i), v.signature[i]) << "signature word " << i;
  // Words 8 and 9, at bytes 32 and 36, must return the peer's seeds in the order they were sent.
  EXPECT_EQ(rd32(client_block_, 32), v.seed1);
  EXPECT_EQ(rd32(client_block_, 36), v.seed2);
}

// Each case spoils one part of an otherwise correct answer: one bit of the second signature word,
// the second echoed seed, or the version. They must all end in the same code, text and log line.
TEST_F(Challenge, AnswerThatFailsTheCheckIsRefused) {
  struct Case {
    const char* name;
    Answer tamper;
  } cases[] = {
      {"signature", [](std::uint32_t(&w)[10]) { w[5] ^= 1; }},
      {"echoed seed", [](std::uint32_t(&w)[10]) { w[9] += 1; }},
      {"version", [](std::uint32_t(&w)[10]) { w[0] = 2; }},
  };
  for (const Case& c : cases) {
    serve(c.tamper);
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text), -3) << c.name;
    EXPECT_STREQ(text, "Authentication Failed") << c.name;
    auto lines = library_lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "client_authenticate: SERVER AUTH FAILED");
  }
}

TEST_F(TQAdminTest, AuthenticationStatusTwoNeedsNoChallengeAndOtherStatusesRefuse) {
  // Status 2 lets the connection through although a secret is configured. Statuses 1 and 7 are
  // refused with the same result as a failed challenge.
  for (std::uint16_t status : {2, 1, 7}) {
    port_mapper([status](const Bytes&) { return pm(19, status); });
    write_secret(kVectors[0].secret);
    TQAdmin_Init();
    char text[TQADMIN_ERROR_TEXT_SIZE] = {};
    int handle = TQAdmin_NSConnect("127.0.0.1", text);
    if (status == 2) {
      EXPECT_GE(handle, 0) << text;
      TQAdmin_NSDisconnect(handle);
    } else {
      EXPECT_EQ(handle, -3) << status;
      EXPECT_STREQ(text, "Authentication Failed");
    }
  }
}

TEST_F(TQAdminTest, WithoutSecretFileNoAuthenticationIsSent) {
  FakePeer& peer = port_mapper([](const Bytes&) { return list_reply(1, 0, 0, "0.0.0.0", 0, ""); });
  EXPECT_EQ(AuthenticateConnection, 0);
  int handle = connect_ns();
  TQAdminFSMListRecord record;
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(TQAdmin_NSListFsm(handle, 0, &record, text), TQADMIN_EOF);
  auto received = peer.received();
  // The list request must be the one message received; an authentication request sent first would
  // make it two.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(rd16(received[0], 24), 3);
}

TEST_F(TQAdminTest, UnreadableSecretIsLoggedAndRefused) {
  // The peer goes as far as the challenge, so the client reaches the point where it needs a key.
  // The last read is unchecked because the client may close without sending a block.
  port_mapper_raw([](int fd, int) {
    read_message(fd);
    write_exact(fd, pm(19, 0));
    std::uint32_t challenge[10] = {1, 0, 5, 6, 0, 0, 0, 0, 0, 0};
    write_exact(fd, block_bytes(challenge));
    Bytes rest(40);
    read_exact(fd, rest.data(), 40);
  });
  std::filesystem::create_directory(fsroot_ + "/config/.auth_secret");
  TQAdmin_Init();
  // A directory opens for reading, so the library authenticates, but no key
  // can be read from it.
  char text[TQADMIN_ERROR_TEXT_SIZE] = {};
  EXPECT_EQ(TQAdmin_NSConnect("127.0.0.1", text), -3);
  EXPECT_STREQ(text, "Authentication Failed");
  auto lines = library_lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "invalid secret file: " + fsroot_ + "/config/.auth_secret");
}

// The seeds 1 and 2 stay the same throughout, so a different signature can come only from a
// different key. The second call follows the new file but precedes TQAdmin_Init and must still use
// the old key; the third follows it and must match vector 2's key.
TEST_F(TQAdminTest, ChangedSecretTakesEffectAtTheNextInitialisation) {
  std::uint32_t first[4], second[4], third[4];
  write_secret(kVectors[0].secret);
  TQAdmin_Init();
  ASSERT_TRUE(tqadmin::auth_sign(1, 2, first));
  write_secret(kVectors[1].secret);
  ASSERT_TRUE(tqadmin::auth_sign(1, 2, second));
  EXPECT_EQ(std::vector<std::uint32_t>(first, first + 4), std::vector<std::uint32_t>(second, second + 4));
  TQAdmin_Init();
  ASSERT_TRUE(tqadmin::auth_sign(1, 2, third));
  std::uint32_t expected[4];
  tqadmin::auth_signature(kVectors[1].key.data(), 1, 2, expected);
  EXPECT_EQ(std::vector<std::uint32_t>(third, third + 4), std::vector<std::uint32_t>(expected, expected + 4));
}

// --- name resolution ------------------------------------------------------------------

std::string dotted(in_addr_t a) {
  char text[INET_ADDRSTRLEN];
  in_addr in{a};
  // inet_ntop returns a pointer into the local array, and the conversion to std::string copies the
  // text before the array is gone.
  return inet_ntop(AF_INET, &in, text, sizeof text);
}

// The third name shows that a name which merely begins with localhost is accepted too.
TEST(Resolution, LocalhostInAnyCaseNeedsNoLookup) {
  for (const char* name : {"LocalHost", "localhost", "LOCALHOST.example"}) {
    in_addr_t a = 0;
    ASSERT_TRUE(tqadmin::GetHostByName(name, &a)) << name;
    EXPECT_EQ(dotted(a), "127.0.0.1") << name;
  }
}

TEST(Resolution, LoopbackStandsForTheFirstInterfaceAddress) {
  in_addr_t a = 0;
  ASSERT_TRUE(tqadmin::GetHostByName("127.0.0.1", &a));
  in_addr_t table[tqadmin::kMaxLocalAddresses];
  int count = tqadmin::enumerate_ip_addrs(table);
  ASSERT_GE(count, 1);
  EXPECT_EQ(a, table[0]);
  EXPECT_TRUE(tqadmin::IsLocalHost(table[0]));
  if (table[0] != htonl(INADDR_LOOPBACK)) {
    EXPECT_FALSE(tqadmin::IsLocalHost(htonl(INADDR_LOOPBACK)));
  }
  for (int i = count; i < tqadmin::kMaxLocalAddresses; ++i) EXPECT_EQ(table[i], 0u);
}

// On a computer whose only interface up is loopback (a network namespace of
// its own, in a child process) the table holds 127.0.0.1, so the local port
// mapper can still be resolved and reached.
TEST(Resolution, WithOnlyLoopbackUpTheTableKeeps127001) {
  const ChildOutcome child = in_child([] {
    std::string answer = "s";  // no namespace to be had here
    if (::unshare(CLONE_NEWNET) == 0) {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      ifreq lo{};
      std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
      if (fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &lo) == 0) {
        lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &lo) == 0) {
          in_addr_t a = 0;
          in_addr_t table[tqadmin::kMaxLocalAddresses];
          answer = {'r', tqadmin::GetHostByName("127.0.0.1", &a) && a == htonl(INADDR_LOOPBACK) ? '\1' : '\0',
                    static_cast<char>(tqadmin::enumerate_ip_addrs(table)),
                    tqadmin::IsLocalHost(htonl(INADDR_LOOPBACK)) ? '\1' : '\0'};
        }
      }
    }
    return answer;
  });
  const std::string& answer = child.text;
  ASSERT_TRUE(child.exited_zero) << child.ended;
  ASSERT_FALSE(answer.empty());
  if (answer[0] == 's') GTEST_SKIP() << "no network namespace without the rights for it";
  ASSERT_EQ(answer.size(), 4u);
  EXPECT_EQ(answer[1], 1) << "127.0.0.1 did not resolve to itself";
  EXPECT_EQ(answer[2], 1) << "table entries";
  EXPECT_EQ(answer[3], 1) << "127.0.0.1 is not local";
}

TEST_F(TQAdminTest, LocalAddressesAreReachedOverLoopback) {
  in_addr_t table[tqadmin::kMaxLocalAddresses];
  if (tqadmin::enumerate_ip_addrs(table) == 0) GTEST_SKIP() << "no interface address";
  port_mapper_raw([](int fd, int) { read_message(fd); });
  for (const std::string& host : {dotted(table[0]), std::string("127.0.0.1")}) {
    // Cleared each round, so the address from the first host cannot satisfy the check for the
    // second.
    g_looked_up = 0;
    int handle = connect_ns(host.c_str());
    EXPECT_EQ(dotted(g_looked_up), "127.0.0.1") << host;
    TQAdmin_NSDisconnect(handle);
  }
}

// The name depends on the computer's resolver, so the test asks only that it is not empty and not
// the number itself.
TEST(Resolution, ReverseLookupOfLoopbackGivesItsName) {
  char name[TQADMIN_HOST_SIZE];
  in_addr a{};
  inet_pton(AF_INET, "127.0.0.1", &a);
  TQAdmin_GetHostFromIp(a.s_addr, name);
  EXPECT_STRNE(name, "127.0.0.1");
  EXPECT_STRNE(name, "");
}

}  // namespace
