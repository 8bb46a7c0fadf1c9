// Fingerprints of PEM certificates and the certificate this daemon serves.
#include "keelhub/certificate_identity.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>

#include "keelhub/digest.h"
#include "platform/paths.h"

namespace {

std::mutex& serving_mutex() {
  static std::mutex m;
  return m;
}
std::string& serving_path() {
  static std::string path;
  return path;
}

}  // namespace

std::string certificate_fingerprint(X509* cert) {
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  std::string fp = keelhub::sha256_hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
  OPENSSL_free(der);
  return fp;
}

std::string certificate_file_fingerprint(const std::string& pem_path) {
  FILE* f = std::fopen(pem_path.c_str(), "r");
  if (!f) return {};
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) return {};
  std::string fp = certificate_fingerprint(cert);
  X509_free(cert);
  return fp;
}

void set_serving_certificate(const std::string& pem_path) {
  std::lock_guard guard(serving_mutex());
  serving_path() = pem_path;
}

std::string serving_certificate_path() {
  std::lock_guard guard(serving_mutex());
  return serving_path().empty() ? platform::system_path("/var/keelhubd/keelhubd.crt") : serving_path();
}

std::optional<std::string> serving_certificate_fingerprint() {
  std::string fp = certificate_file_fingerprint(serving_certificate_path());
  if (fp.empty()) return std::nullopt;
  return fp;
}
