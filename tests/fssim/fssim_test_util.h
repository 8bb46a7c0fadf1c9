// Shared pieces of the fssim tests: temporary directories, a SAN with
// labeled LUNs and a volume configuration, and hand-written peers of the
// port mapper and FSM protocols. The peers write every field at the offset
// the protocol tables give, on their own, so that a misread table in fssim
// shows up as a failing test.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace fssim_test {

using Bytes = std::vector<std::uint8_t>;

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& text);
std::string read_file(const std::string& path);

// Big-endian field access on a message.
void be16(Bytes& b, std::size_t off, std::uint16_t v);
void be32(Bytes& b, std::size_t off, std::uint32_t v);
void be64(Bytes& b, std::size_t off, std::uint64_t v);
std::uint16_t be16(const Bytes& b, std::size_t off);
std::uint32_t be32(const Bytes& b, std::size_t off);
std::uint64_t be64(const Bytes& b, std::size_t off);
std::string cstr(const Bytes& b, std::size_t off);

// A 1024-byte port mapper message.
Bytes pm_message(std::uint16_t type, const std::string& name = {}, std::uint32_t address = 0, std::uint16_t word30 = 0,
                 std::uint16_t port = 0);
// A framed message of `length` bytes: magic, 0xC4 and the length, class, code.
Bytes framed(std::uint8_t request_class, std::uint8_t code, std::size_t length);

// Blocking socket exchanges; an empty result means the peer closed early.
bool send_all(int fd, const Bytes& b);
Bytes recv_exact(int fd, std::size_t n);
// A framed reply: the header, then the rest of the length it states.
Bytes recv_framed(int fd);
int connect_local(std::uint16_t port);

// The client's side of the authentication on fd, with this secret text;
// true when the port mapper accepted us and its answer checks out.
bool client_authenticate(int fd, const std::string& secret);

// The configuration text of a two-group volume: a metadata group on
// meta_label and a data group (affinity "fast") on data_label.
std::string two_group_config(const std::string& meta_label, const std::string& data_label, bool quotas = true);

}  // namespace fssim_test
