/*
 * Turns a request target into an answer that carries a file from one folder. The target is first
 * reduced to a relative name of plain characters, that name is opened part by part below the
 * folder, and the opened descriptor is checked and read whole into memory together with a tag made
 * from its metadata. A compressed neighbour may then replace the bytes and the tag, after which
 * the headers are set and a matching tag turns the answer into a 304. Nothing is cached between
 * requests, so a replaced file shows at the next one.
 */
#include "static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/unique_fd.h"

namespace keelhubd {

namespace http = boost::beast::http;

// With default-src 'none', a kind of resource not listed here is refused, so a page that needs a
// new kind has to have it added. The two literals are joined, and the blank at the end of the
// first keeps the directives apart.
const char* const kConsolePolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "font-src 'self'; manifest-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

namespace {

constexpr off_t kMaxFile = 32 << 20;

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The relative name a target stands for, or "" when it is not one we serve.
std::string file_name(std::string_view target) {
  // The query goes first, so "/app/main.js?v=2" gives "app/main.js" and "/?x" gives "index.html".
  // Percent escapes are not decoded: the '%' fails the character test below.
  target = target.substr(0, target.find_first_of("?#"));
  if (target.empty() || target[0] != '/') return {};
  std::string name(target.substr(1));
  // A folder stands for its index, "/docs/" for "docs/index.html". This also means the name never
  // ends in '/', so the last part is not empty.
  if (name.empty() || name.back() == '/') name += "index.html";
  if (name.size() > 512) return {};
  std::size_t start = 0;
  while (start < name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    std::string_view part(name.data() + start, end - start);
    // Empty parts ("//"), hidden files and "." / ".." are never served.
    if (part.empty() || part[0] == '.') return {};
    for (char c : part) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                         c == '_' || c == '.';
      if (!plain) return {};
    }
    start = end + 1;
  }
  return name;
}

// Each part is opened below the one before without following links, so a
// link planted in the folder leads nowhere.
platform::UniqueFd open_below(const std::string& folder, const std::string& name) {
  platform::UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  std::size_t start = 0;
  while (true) {
    std::size_t slash = name.find('/', start);
    const std::string part = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; load() then turns it away as
    // not a regular file. Parts before the last must be directories.
    const int flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | (slash == std::string::npos ? O_NONBLOCK : O_DIRECTORY);
    platform::UniqueFd next(openat(dir.get(), part.c_str(), flags));
    if (!next || slash == std::string::npos) return next;
    dir = std::move(next);
    start = slash + 1;
  }
}

struct Loaded {
  std::string bytes;
  std::string etag;
  unsigned long long mtime_ns = 0;
};

std::optional<Loaded> load(const std::string& folder, const std::string& name) {
  platform::UniqueFd fd = open_below(folder, name);
  if (!fd) return std::nullopt;
  struct stat st {};
  // The checks are made on the open descriptor, not on the path, so they hold for the very file
  // that is read. A file of exactly 32 MiB still passes.
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFile) return std::nullopt;
  Loaded out;
  out.bytes.resize(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  // Reads up to the size seen by fstat. A file that shrank meanwhile ends the loop early and is
  // cut to what came; bytes added later are not read.
  while (got < out.bytes.size()) {
    ssize_t n = read(fd.get(), out.bytes.data() + got, out.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.bytes.resize(got);
  out.mtime_ns = static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1000000000ull +
                 static_cast<unsigned long long>(st.st_mtim.tv_nsec);
  char tag[96];
  // Inode, length and modification time in hex, within quotes: inode 18 with 255 bytes starts
  // "12-ff-. A file replaced by renaming gets a new tag through its inode even at equal size and
  // time.
  std::snprintf(tag, sizeof tag, "\"%llx-%llx-%llx\"", static_cast<unsigned long long>(st.st_ino),
                static_cast<unsigned long long>(got), out.mtime_ns);
  out.etag = tag;
  return out;
}

std::string field(const HttpRequest& r, http::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string() : std::string(it->value());
}

// Accept-Encoding names gzip (or *) without a zero weight.
bool takes_gzip(std::string accept) {
  for (auto& c : accept) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::size_t start = 0;
  while (start <= accept.size()) {
    std::size_t end = accept.find(',', start);
    if (end == std::string::npos) end = accept.size();
    std::string item = accept.substr(start, end - start);
    std::size_t semi = item.find(';');
    std::string coding = item.substr(0, semi);
    coding.erase(0, coding.find_first_not_of(" \t"));
    // For a blank item find_last_not_of gives npos, and npos + 1 wraps to 0, so the erase is still
    // valid and leaves an empty coding.
    coding.erase(coding.find_last_not_of(" \t") + 1);
    bool refused = false;
    if (semi != std::string::npos) {
      std::size_t q = item.find("q=", semi);
      if (q != std::string::npos) refused = std::strtod(item.c_str() + q + 2, nullptr) <= 0;
    }
    // In "br, gzip;q=0.5" the second item gives the coding "gzip" with weight 0.5 and is accepted;
    // "gzip;q=0" alone is not. A missing header arrives as an empty string and yields false.
    if ((coding == "gzip" || coding == "*") && !refused) return true;
    start = end + 1;
  }
  return false;
}

bool etag_matches(const std::string& if_none_match, const std::string& etag) {
  if (if_none_match.find('*') != std::string::npos) return true;
  // A substring search covers lists and the W/ prefix. The tag includes both quotes, so a plain
  // tag is not found inside its "-gz" variant.
  std::size_t at = if_none_match.find(etag);
  return at != std::string::npos;
}

HttpResponse text_answer(unsigned status, std::string text) {
  HttpResponse r{status, std::move(text) + "\n", {}};
  r.content_type = "text/plain; charset=utf-8";
  return r;
}

}  // namespace

const char* StaticFiles::content_type(std::string_view name) {
  struct Type {
    const char* ext;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  };
  // Matching is case-sensitive and no entry is a tail of another, so the order is free: "x.mjs"
  // does not end in ".js", and "app.js.map" is JSON.
  for (const auto& t : kTypes) {
    if (ends_with(name, t.ext)) return t.type;
  }
  return "application/octet-stream";
}

HttpResponse StaticFiles::serve(const HttpRequest& request) const {
  const auto target = request.target();
  const std::string name = file_name(std::string_view(target.data(), target.size()));
  if (name.empty()) return text_answer(404, "no such file");
  auto file = load(folder_, name);
  if (!file) {
    if (name == "index.html") return text_answer(404, "the web console is not installed on this computer");
    return text_answer(404, "no such file");
  }
  // The compressed copy counts only when it is as new as the file itself.
  bool gzip = false;
  if (takes_gzip(field(request, http::field::accept_encoding))) {
    auto packed_file = load(folder_, name + ".gz");
    // An older compressed copy would deliver outdated content, so it is passed over. The plain
    // file must exist in any case, since its absence has already led to 404.
    if (packed_file && packed_file->mtime_ns >= file->mtime_ns) {
      file->bytes = std::move(packed_file->bytes);
      // Swaps the closing quote for -gz", so the two encodings of one file never share a tag and a
      // cache cannot confirm one with the other.
      file->etag = packed_file->etag.substr(0, packed_file->etag.size() - 1) + "-gz\"";
      gzip = true;
    }
  }
  HttpResponse r;
  // The type comes from the requested name, not from the ".gz" copy; the compression is told by
  // Content-Encoding alone.
  r.content_type = content_type(name);
  r.headers = {
      {"ETag", file->etag},
      {"Cache-Control", "no-cache"},
      {"Vary", "Accept-Encoding"},
      {"Content-Security-Policy", kConsolePolicy},
      {"X-Content-Type-Options", "nosniff"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
      {"Cross-Origin-Opener-Policy", "same-origin"},
      {"Cross-Origin-Resource-Policy", "same-origin"},
  };
  if (gzip) r.headers.emplace_back("Content-Encoding", "gzip");
  // Done after the headers are complete, so a 304 carries the same tag and policy as the full
  // answer, only without a body.
  if (etag_matches(field(request, http::field::if_none_match), file->etag)) {
    r.status = 304;
    return r;
  }
  r.body = std::move(file->bytes);
  return r;
}

}  // namespace keelhubd
