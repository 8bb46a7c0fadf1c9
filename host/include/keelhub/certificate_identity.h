// The TLS identity this host daemon serves, as its peers see it: the
// SHA-256 fingerprint (lower-case hex) of the certificate's DER form, the
// same text that peers keep as their pin for this computer.
#pragma once

#include <optional>
#include <string>

struct x509_st;

// The fingerprint of a certificate; "" when it cannot be encoded.
std::string certificate_fingerprint(x509_st* cert);
// The fingerprint of the first certificate of a PEM file; "" when it cannot
// be read.
std::string certificate_file_fingerprint(const std::string& pem_path);

// keelhubd names the certificate it serves before it loads the plug-ins;
// without that, the default /var/keelhubd/keelhubd.crt under the root.
void set_serving_certificate(const std::string& pem_path);
std::string serving_certificate_path();
// None when the certificate cannot be read.
std::optional<std::string> serving_certificate_fingerprint();
