// Test helpers for fssim.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "tests/fssim/fssim_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/md5.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fssim_test {

// Gives the fssim tests temporary directories, file access, message building and a hand-written
// client of the port mapper protocol. Messages are byte vectors whose fields are read and written
// in big-endian order through be16, which be32 and be64 build on. The socket helpers loop until a
// whole message has passed and report failure as false or an empty vector. client_authenticate
// ties these together and checks the peer with its own computation of the signature, so it does
// not share mistakes with fssim.
TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "fssim-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code remove_all does not throw for file system errors, which would end the
  // program when thrown from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void be16(Bytes& b, std::size_t off, std::uint16_t v) {
  // at() makes an offset beyond the message throw instead of touching other memory, and the wider
  // accessors inherit this.
  b.at(off) = static_cast<std::uint8_t>(v >> 8);
  b.at(off + 1) = static_cast<std::uint8_t>(v);
}
void be32(Bytes& b, std::size_t off, std::uint32_t v) {
  be16(b, off, static_cast<std::uint16_t>(v >> 16));
  be16(b, off + 2, static_cast<std::uint16_t>(v));
}
void be64(Bytes& b, std::size_t off, std::uint64_t v) {
  be32(b, off, static_cast<std::uint32_t>(v >> 32));
  be32(b, off + 4, static_cast<std::uint32_t>(v));
}
std::uint16_t be16(const Bytes& b, std::size_t off) {
  return static_cast<std::uint16_t>((b.at(off) << 8) | b.at(off + 1));
}
std::uint32_t be32(const Bytes& b, std::size_t off) { return (std::uint32_t{be16(b, off)} << 16) | be16(b, off + 2); }
std::uint64_t be64(const Bytes& b, std::size_t off) { return (std::uint64_t{be32(b, off)} << 32) | be32(b, off + 4); }
// Stops at the first zero byte or at the end of the message, so an unterminated field is still
// read within bounds.
std::string cstr(const Bytes& b, std::size_t off) {
  std::string s;
  while (off < b.size() && b[off] != 0) s += static_cast<char>(b[off++]);
  return s;
}

Bytes pm_message(std::uint16_t type, const std::string& name, std::uint32_t address, std::uint16_t word30,
                 std::uint16_t port) {
  Bytes b(1024, 0);
  be16(b, 24, type);
  be16(b, 26, port);
  be16(b, 30, word30);
  be32(b, 32, address);
  // At most 255 bytes of the name are copied, so the byte after the longest name stays zero and
  // terminates it.
  for (std::size_t i = 0; i < name.size() && i < 255; ++i) b[40 + i] = static_cast<std::uint8_t>(name[i]);
  return b;
}

// The length counts the header too and must fit in 24 bits, or it would run into the 0xC4 byte: 24
// gives 0xC4000018. The rest is left zero for the caller to fill.
Bytes framed(std::uint8_t request_class, std::uint8_t code, std::size_t length) {
  Bytes b(length, 0);
  be32(b, 0, 0xC0C1C2C3);
  be32(b, 4, 0xC4000000u | static_cast<std::uint32_t>(length));
  b[8] = request_class;
  b[9] = code;
  return b;
}

bool send_all(int fd, const Bytes& b) {
  std::size_t done = 0;
  while (done < b.size()) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer into
    // an error return, where SIGPIPE would end the test program.
    ssize_t n = ::send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

Bytes recv_exact(int fd, std::size_t n) {
  Bytes b(n);
  std::size_t done = 0;
  while (done < n) {
    ssize_t got = ::recv(fd, b.data() + done, n - done, 0);
    // A closed connection, an error and a receive timeout all give the empty result, and bytes
    // already received are dropped.
    if (got <= 0) return {};
    done += static_cast<std::size_t>(got);
  }
  return b;
}

Bytes recv_framed(int fd) {
  Bytes h = recv_exact(fd, 24);
  if (h.empty()) return {};
  // The mask removes the 0xC4 byte and leaves the length, header included. A length under 24 is
  // refused because the subtraction below would wrap around.
  std::uint32_t length = be32(h, 4) & 0xFFFFFF;
  if (length < 24) return {};
  Bytes rest = recv_exact(fd, length - 24);
  // An empty rest is normal for a header-only message; for a longer one it means the read failed.
  if (length > 24 && rest.empty()) return {};
  h.insert(h.end(), rest.begin(), rest.end());
  return h;
}

int connect_local(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  // A receive gives up after 5 seconds, so a silent server fails the test and does not hang it.
  // The caller closes the returned descriptor.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

namespace {

// Key and signature computed here from the protocol's rules, apart from fssim.
void signature(const std::string& secret, std::uint32_t s1, std::uint32_t s2, std::uint32_t out[4]) {
  std::uint32_t key[16] = {};
  std::string line = secret.substr(0, secret.find('\n')).substr(0, 64);
  for (std::size_t i = 0; i < line.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    // Character i is added to word i % 16, shifted left by i / 4: character 20 goes to word 4,
    // shifted by 5. Characters other than letters and digits add nothing but still use up their
    // position.
    if (std::isalnum(c)) key[i % 16] += std::uint32_t{c} << (i / 4);
  }
  unsigned char bytes[64];
  for (int i = 0; i < 16; ++i) {
    // The key words enter the hash with their low byte first, unlike the big-endian fields of the
    // messages.
    for (int j = 0; j < 4; ++j) bytes[4 * i + j] = static_cast<unsigned char>(key[i] >> (8 * j));
  }
  MD5_CTX c;
  MD5_Init(&c);
  // The seeds alter MD5's starting state, so this must come after MD5_Init and before the first
  // update.
  c.A ^= s1;
  c.B ^= s2;
  c.C ^= s2;
  c.D ^= s1;
  MD5_Update(&c, bytes, 64);
  unsigned char d[16];
  MD5_Final(d, &c);
  for (int i = 0; i < 4; ++i) {
    out[i] = std::uint32_t{d[4 * i]} | (std::uint32_t{d[4 * i + 1]} << 8) | (std::uint32_t{d[4 * i + 2]} << 16) |
             (std::uint32_t{d[4 * i + 3]} << 24);
  }
}

}  // namespace

bool client_authenticate(int fd, const std::string& secret) {
  if (!send_all(fd, pm_message(19))) return false;
  Bytes reply = recv_exact(fd, 1024);
  if (reply.empty()) return false;
  // Status 2 means the port mapper asks for no authentication, so there is no challenge to wait
  // for. Status 0 announces one, and other values are a refusal.
  if (be16(reply, 28) == 2) return true;
  if (be16(reply, 28) != 0) return false;
  Bytes challenge = recv_exact(fd, 40);
  if (challenge.empty()) return false;
  Bytes block(40, 0);
  std::uint32_t sig[4];
  // The server's seeds are at bytes 8 and 12 of its challenge. They are signed here and repeated
  // at 32 and 36 of the response, next to the signature at 16 to 31.
  signature(secret, be32(challenge, 8), be32(challenge, 12), sig);
  for (int i = 0; i < 4; ++i) be32(block, 16 + 4 * i, sig[i]);
  be32(block, 32, be32(challenge, 8));
  be32(block, 36, be32(challenge, 12));
  // Fixed seeds of our own for the server to sign; the answer must return both of them.
  const std::uint32_t mine1 = 0x01020304, mine2 = 0xA0B0C0D0;
  be32(block, 0, 1);
  be32(block, 4, 12345);
  be32(block, 8, mine1);
  be32(block, 12, mine2);
  if (!send_all(fd, block)) return false;
  Bytes answer = recv_exact(fd, 40);
  if (answer.empty()) return false;
  // The same secret must produce the answer's signature over our seeds, which proves that the
  // server knows it too.
  signature(secret, mine1, mine2, sig);
  bool ok = be32(answer, 0) == 1 && be32(answer, 32) == mine1 && be32(answer, 36) == mine2;
  for (int i = 0; i < 4; ++i) ok = ok && be32(answer, 16 + 4 * i) == sig[i];
  return ok;
}

// Each label appears twice, in its Disk section and in the Node line of its stripe group, and the
// two must match. Tests also search this text for words such as Sticky and replace them, so
// changing the wording can break them.
std::string two_group_config(const std::string& meta_label, const std::string& data_label, bool quotas) {
  return std::string("# test volume\nGlobalSuperUser\t\t\tYes\nQuotas\t\t\t") + (quotas ? "Yes" : "No") +
         "\nFsBlockSize\t\t4K\n\n"
         "[DiskType MetaType]\nSectors 512K\nSectorSize 512\n"
         "[DiskType DataType]\nSectors 1M\nSectorSize 512\n\n"
         "[Disk " +
         meta_label +
         "]\nStatus Up\nType MetaType\n"
         "[Disk " +
         data_label +
         "]\nStatus Up\nType DataType\n\n"
         "[StripeGroup MetadataAndJournal]\nStatus Up\nExclusive Yes\nMetadata Yes\nJournal Yes\n"
         "Read Enabled\nWrite Enabled\nMultiPathMethod Rotate\nStripeBreadth 16\nNode " +
         meta_label +
         " 0\n"
         "[StripeGroup Data]\nStatus Up\nExclusive No\nAffinity fast\nRead Enabled\nWrite Enabled\n"
         "MultiPathMethod Sticky\nStripeBreadth 64\nNode " +
         data_label + " 0\n";
}

}  // namespace fssim_test
