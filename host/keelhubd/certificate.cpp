// Self-signed certificate generation with OpenSSL: an EC P-256 key and a
// ten-year certificate whose subject is this computer's host name.
#include "certificate.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace keelhubd {

namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr stays
// as small as a raw pointer. F must return void, which BIO_free_all does and BIO_free does not.
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

// The data pointer refers to memory the BIO owns, so the text is copied out before the BIO goes.
std::string bio_text(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool exists(const std::string& p) {
  struct stat st {};
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

bool own_key_is_private(const std::string& key, std::string* reason) {
  struct stat st {};
  if (stat(key.c_str(), &st) != 0) {
    *reason = "cannot use the key " + key + ": " + std::strerror(errno);
    return false;
  }
  // Any group or other bit fails: 0640 & 077 is 040 and is refused, while 0600 and 0400 give 0 and
  // pass.
  if (st.st_mode & 077) {
    *reason = "the key " + key + " is readable by others; make it owner-only (chmod 600)";
    return false;
  }
  return true;
}

CertificatePaths certificate_paths() {
  return {platform::system_path("/var/keelhubd/keelhubd.crt"), platform::system_path("/var/keelhubd/keelhubd.key")};
}

bool ensure_certificate(const CertificatePaths& paths, std::string* reason) {
  // When one file is missing both are made anew, since a certificate fits only the key it was
  // signed with.
  if (exists(paths.certificate) && exists(paths.key)) {
    // A key left readable by others (an older copy, a careless restore) is
    // made owner-only again.
    struct stat st {};
    if (stat(paths.key.c_str(), &st) == 0 && (st.st_mode & 077) && chmod(paths.key.c_str(), 0600) != 0) {
      *reason =
          "the key " + paths.key + " is readable by others and cannot be made owner-only: " + std::strerror(errno);
      return false;
    }
    return true;
  }
  PKey key(EVP_EC_gen("P-256"));
  if (!key) {
    *reason = "cannot make a key";
    return false;
  }
  Cert cert(X509_new());
  // The field counts from zero, so 2 means X.509 version 3.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // DER integers are signed, so the top bit is cleared to keep the serial positive: a first byte
  // of 0x9c becomes 0x1c.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back lets a client whose clock runs slightly slow accept a certificate made
  // just now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 10L * 365 * 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  char host[256] = "keelhubd";
  // The array is zero-filled and its last byte is held back, so the name stays terminated even
  // when it is cut short.
  gethostname(host, sizeof host - 1);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("keelhubd"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(host), -1, -1, 0);
  // Issuer equal to subject makes it self-signed. The signature covers these fields, so they must
  // all be set before X509_sign.
  X509_set_issuer_name(cert.get(), name);
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) {
    *reason = "cannot sign the certificate";
    return false;
  }
  // Both texts are encoded in memory first, so an encoding failure leaves the files on disk
  // untouched.
  Bio key_bio(BIO_new(BIO_s_mem())), cert_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) ||
      !PEM_write_bio_X509(cert_bio.get(), cert.get())) {
    *reason = "cannot encode the certificate";
    return false;
  }
  // Key first: a certificate on disk always has its key.
  return platform::replace_file_atomically(paths.key, bio_text(key_bio.get()), 077, reason) &&
         platform::replace_file_atomically(paths.certificate, bio_text(cert_bio.get()), 022, reason);
}

}  // namespace keelhubd
