// A request as keelhubd reads it off a connection: the bytes go through the
// HTTP parser under the daemon's limits (a small body limit here, so inputs
// reach it), then the body becomes the request dictionary. Any bytes give a
// request or a refusal, never a crash: a failed read answers 413 (body over
// the limit), 400 (malformed) or closes; a read request never has a body
// over the limit; a body is a dictionary or a 400 answer.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "host/keelhubd/daemon.h"
#include "host/keelhubd/http_server.h"
#include "platform/plist/xml.h"

namespace {

namespace http = boost::beast::http;

// What http::async_read does with a stream that delivers `bytes` and ends.
boost::beast::error_code read(keelhubd::RequestParser& parser, std::string_view bytes) {
  boost::beast::error_code ec;
  while (!parser.is_done()) {
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    bytes.remove_prefix(used);
    if (ec == http::error::need_more || (!ec && used == 0)) {
      ec = {};
      if (used > 0) continue;
      if (!parser.got_some()) return http::error::end_of_stream;
      parser.put_eof(ec);
      if (!ec && !parser.is_done()) return http::error::partial_message;
    }
    if (ec) return ec;
  }
  return ec;
}

// A refusal is one of the daemon's error documents.
void check_refusal(const keelhubd::HttpResponse& r, unsigned status, const char* error) {
  if (r.status != status) std::abort();
  auto doc = plist::parse_xml(r.body);
  const plist::Value* e = doc && doc->is_dictionary() ? doc->dict_if()->find("error") : nullptr;
  if (!e || !e->string_if() || *e->string_if() != error) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  keelhubd::ServerLimits limits;
  limits.max_body = 1024;
  keelhubd::RequestParser parser;
  keelhubd::limit_request_parser(parser, limits);
  const auto ec = read(parser, std::string_view(reinterpret_cast<const char*>(data), size));
  if (ec) {
    auto refusal = keelhubd::read_failure_response(ec, limits);
    if (ec == http::error::body_limit) {
      if (!refusal) std::abort();
      check_refusal(*refusal, 413, "REQUEST_TOO_LARGE");
    } else if (refusal) {
      check_refusal(*refusal, 400, "MALFORMED_REQUEST");
    }
    return 0;
  }
  const keelhubd::HttpRequest request = parser.release();
  if (request.body().size() > limits.max_body) std::abort();

  keelhubd::HttpResponse refusal{0, "unset", {}};
  auto dict = keelhubd::request_dictionary(request.body(), &refusal);
  if (dict) {
    if (!dict->is_dictionary() || refusal.status != 0 || refusal.body != "unset") std::abort();
  } else {
    check_refusal(refusal, 400, "MALFORMED_REQUEST");
  }
  return 0;
}
