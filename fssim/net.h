// Small blocking-socket helpers for the simulated daemons: whole reads and
// writes, listening sockets, and the local IPv4 addresses of this computer.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace fssim::net {

// Reads exactly out.size() bytes; false on end of stream, error or time-out.
bool read_exact(int fd, std::span<std::uint8_t> out);
// Writes all bytes (no SIGPIPE); false on error.
bool write_all(int fd, std::span<const std::uint8_t> bytes);
// A TCP socket listening on 0.0.0.0:port (0 picks a free port); -1 on
// failure with reason set. bound_port receives the port in use.
int listen_tcp(std::uint16_t port, std::uint16_t* bound_port, std::string* reason);
// Connects to address:port (host-order IPv4); -1 on failure.
int connect_tcp(std::uint32_t address, std::uint16_t port);
// Receive time-out for a connected socket.
void set_receive_timeout(int fd, int seconds);

// Accepts connections on listener for ever on a detached thread, serving
// each on a detached thread of its own with serve(fd); the socket is closed
// after serve returns.
void serve_detached(int listener, std::function<void(int)> serve);

// IPv4 addresses of this computer's interfaces, skipping names that begin
// with "lo" or "dummy", in interface order.
std::vector<std::uint32_t> interface_addresses();

}  // namespace fssim::net
