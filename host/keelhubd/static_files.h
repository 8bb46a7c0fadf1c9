// The web console's files, served at GET / from one folder
// (/usr/share/keelhubd/web of the root). Only plain names reach the disk:
// no "..", no hidden files, nothing outside the folder through a link.
// Answers carry a strong ETag (304 on If-None-Match), the precompressed
// "<file>.gz" beside a file when the client takes gzip, and headers that keep
// the page to this computer (a Content-Security-Policy that loads nothing
// from elsewhere and runs no inline script, no framing, no sniffing).
#pragma once

#include <string>

#include "http_server.h"

namespace keelhubd {

// The Content-Security-Policy every served file carries.
extern const char* const kConsolePolicy;

class StaticFiles {
 public:
  explicit StaticFiles(std::string folder) : folder_(std::move(folder)) {}

  // The answer to a GET (a path of the console; "/" is index.html).
  HttpResponse serve(const HttpRequest& request) const;

  // What a file name is served as.
  static const char* content_type(std::string_view name);

 private:
  std::string folder_;
};

}  // namespace keelhubd
