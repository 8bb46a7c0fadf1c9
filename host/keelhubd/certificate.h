// The daemon's TLS identity: a self-signed certificate and its key, made at
// first start under /var/keelhubd/ (the key owner-only) and reused after.
#pragma once

#include <string>

namespace keelhubd {

struct CertificatePaths {
  std::string certificate;
  std::string key;
};

CertificatePaths certificate_paths();

// Makes the pair when either file is missing. False with reason on failure.
bool ensure_certificate(const CertificatePaths& paths, std::string* reason);

// The operator's key must exist and be readable by its owner alone; it is
// never changed here. False with reason otherwise.
bool own_key_is_private(const std::string& key, std::string* reason);

}  // namespace keelhubd
