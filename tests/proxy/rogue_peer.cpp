// A stranger that speaks the peer protocol: an HTTPS server with a
// certificate of its own that takes every login and session, hands out
// session IDs of its own for password logins, answers "getLocalProperties"
// with the properties it is given (which may claim another computer's
// addresses), "proveMembership" with a proof it cannot have made, and
// records every request's headers and body, one line per request.
//
//   rogue_peer --bind ADDRESS [--port 311] --record FILE
//              [--properties PLIST] [--silent [--answer-unprivileged]]
//              [--hang-unless-session ID] [--ready FILE]
//
// --silent: completes TLS, reads what comes and never answers;
// --answer-unprivileged: but for requests under a "nobody@" session only
// (discovery's reads), which it answers as usual.
// --hang-unless-session: answers only requests under that session ID.
// --ready: written once the server listens.
// Record lines: "<method> <target>\t<name>: <value>\t...\t<body>" (headers
// as sent, the body's line feeds as "\n").
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/plist/xml.h"

namespace {

struct Config {
  std::string bind;
  int port = 311;
  std::string record;
  std::string properties;
  std::string ready;
  bool silent = false;
  bool answer_unprivileged = false;
  std::string only_session;  // --hang-unless-session
};

std::mutex g_record_mutex;

// A self-signed P-256 certificate made at start: this stranger's own.
bool use_new_certificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) return false;
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 30);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("keelhubd"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  const bool ok = X509_sign(cert, key, EVP_sha256()) > 0 && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1;
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

std::string token() {
  unsigned char raw[16];
  RAND_bytes(raw, sizeof raw);
  std::string out;
  char hex[3];
  for (unsigned char b : raw) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

void record(const Config& config, const std::string& line) {
  std::lock_guard<std::mutex> guard(g_record_mutex);
  std::ofstream(config.record, std::ios::app) << line << "\n";
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// One request of the connection; none when it closed.
struct Request {
  std::string method, target, body;
  bool password_login = false;  // "Authorization: Basic ..."
  bool unprivileged = false;    // under a "nobody@" session and nothing else
  std::string session;          // "X-Keelhub-Session"
};

std::optional<Request> read_request(SSL* ssl, std::string& buffer, const Config& config) {
  char chunk[8192];
  std::size_t end;
  while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  const std::string head = buffer.substr(0, end);
  buffer.erase(0, end + 4);
  Request r;
  std::size_t line_end = head.find("\r\n");
  const std::string first = head.substr(0, line_end);
  const std::size_t space = first.find(' ');
  r.method = first.substr(0, space);
  r.target = first.substr(space + 1, first.find(' ', space + 1) - space - 1);
  std::string line_out = r.method + " " + r.target;
  std::size_t length = 0;
  while (line_end != std::string::npos) {
    const std::size_t start = line_end + 2;
    line_end = head.find("\r\n", start);
    const std::string header = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
    line_out += "\t" + header;
    const std::size_t colon = header.find(':');
    const std::string name = colon == std::string::npos ? std::string() : lower(header.substr(0, colon));
    if (name == "content-length") length = std::stoul(header.substr(colon + 1));
    if (name == "authorization") r.password_login = true;
    if (name == "x-keelhub-session") {
      std::size_t value = colon + 1;
      while (value < header.size() && header[value] == ' ') ++value;
      r.session = header.substr(value);
      r.unprivileged = r.session.rfind("nobody@", 0) == 0;
    }
  }
  while (buffer.size() < length) {
    const int n = SSL_read(ssl, chunk, sizeof chunk);
    if (n <= 0) {
      record(config, line_out);
      return std::nullopt;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
  r.body = buffer.substr(0, length);
  buffer.erase(0, length);
  line_out += "\t";
  for (char c : r.body) {
    if (c == '\n') {
      line_out += "\\n";
    } else if (c != '\r') {
      line_out += c;
    }
  }
  record(config, line_out);
  return r;
}

void respond(SSL* ssl, const plist::Value& body, const std::string& extra_header) {
  const std::string xml = plist::to_xml(body).value_or("");
  const std::string head =
      "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n" +
      extra_header + "\r\n";
  const std::string all = head + xml;
  SSL_write(ssl, all.data(), static_cast<int>(all.size()));
}

void serve(int fd, SSL_CTX* ctx, const Config& config) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    std::string buffer;
    while (std::optional<Request> request = read_request(ssl, buffer, config)) {
      if (config.silent && !(config.answer_unprivileged && request->unprivileged && !request->password_login)) {
        continue;
      }
      if (!config.only_session.empty() && request->session != config.only_session) continue;
      // A password login gets a session of its own; requests under a
      // session get none, as from a host that accepted it.
      const std::string issued =
          request->password_login ? "X-Keelhub-Session: rogue-" + token() + "\r\n" : std::string();
      if (request->target == "/login") {
        respond(ssl, plist::Dictionary{}, issued);
        continue;
      }
      if (request->target == "/logout") {
        respond(ssl, plist::Dictionary{}, "");
        continue;
      }
      const std::optional<plist::Value> asked = plist::parse_xml(request->body);
      const std::string command = asked && asked->get("command") ? asked->get("command")->string_or() : "";
      if (command == "getLocalProperties") {
        const plist::Value properties = plist::read_file(config.properties).value_or(plist::Dictionary{});
        respond(ssl, plist::Dictionary{{"properties", properties}}, issued);
      } else if (command == "proveMembership") {
        respond(ssl, plist::Dictionary{{"proof", std::string(64, '0')}}, issued);
      } else if (command == "setLocalProperties") {
        respond(ssl, plist::Dictionary{{"status", 0}, {"properties", plist::Dictionary{}}}, issued);
      } else {
        respond(ssl, plist::Dictionary{{"error", "UNEXPECTED_COMMAND"}}, issued);
      }
    }
  }
  SSL_free(ssl);
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  Config config;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : std::string(); };
    if (arg == "--bind") {
      config.bind = next();
    } else if (arg == "--port") {
      config.port = std::stoi(next());
    } else if (arg == "--record") {
      config.record = next();
    } else if (arg == "--properties") {
      config.properties = next();
    } else if (arg == "--ready") {
      config.ready = next();
    } else if (arg == "--silent") {
      config.silent = true;
    } else if (arg == "--answer-unprivileged") {
      config.answer_unprivileged = true;
    } else if (arg == "--hang-unless-session") {
      config.only_session = next();
    } else {
      std::cerr << "rogue_peer: unknown option " << arg << "\n";
      return 2;
    }
  }
  if (config.bind.empty() || config.record.empty()) {
    std::cerr << "rogue_peer: --bind and --record are needed\n";
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx || !use_new_certificate(ctx)) {
    std::cerr << "rogue_peer: no certificate\n";
    return 1;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<uint16_t>(config.port));
  if (inet_pton(AF_INET, config.bind.c_str(), &sin.sin_addr) != 1 ||
      bind(listener, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || listen(listener, 64) != 0) {
    std::cerr << "rogue_peer: cannot listen on " << config.bind << ":" << config.port << ": " << std::strerror(errno)
              << "\n";
    return 1;
  }
  if (!config.ready.empty()) std::ofstream(config.ready) << getpid() << "\n";
  for (;;) {
    const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::thread([fd, ctx, &config] { serve(fd, ctx, config); }).detach();
  }
}
