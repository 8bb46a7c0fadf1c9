/*
 * Translates at both ends of a request: a JSON body becomes an XML property list on the way in,
 * and the reply's XML becomes JSON on the way out. The two directions are decided separately and
 * from the header fields alone, which stay as they were when the body is rewritten. A body must
 * therefore be converted only once, as a second pass would still see the JSON type and try to
 * parse XML as JSON.
 */
#include "json_front.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "platform/plist/json.h"
#include "platform/plist/xml.h"

namespace keelhubd {

namespace http = boost::beast::http;

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string field(const HttpRequest& r, http::field f) {
  auto it = r.find(f);
  return it == r.end() ? std::string() : std::string(it->value());
}

// Accept names application/json (or application/*) with a non-zero weight,
// ahead of or without application/xml.
bool accepts_json(std::string_view accept) {
  const std::string a = lower(accept);
  int json_at = -1, xml_at = -1, index = 0;
  std::size_t start = 0;
  // An empty string still makes one pass, with an empty item that matches nothing.
  while (start <= a.size()) {
    std::size_t end = a.find(',', start);
    if (end == std::string::npos) end = a.size();
    std::string item = a.substr(start, end - start);
    std::size_t semi = item.find(';');
    std::string type = item.substr(0, semi);
    type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }), type.end());
    bool refused = false;
    for (std::size_t q = item.find("q=", semi); semi != std::string::npos && q != std::string::npos;
         q = item.find("q=", q + 2)) {
      // Skips a "q=" that merely ends another parameter's name, as in ";seq=1".
      if (q == 0 || (item[q - 1] != ';' && !std::isspace(static_cast<unsigned char>(item[q - 1])))) continue;
      refused = std::strtod(item.c_str() + q + 2, nullptr) <= 0;
    }
    if (!refused) {
      // Position decides, not the size of the weight: "application/json;q=0.1, application/xml"
      // gives json_at 0 and xml_at 1, so JSON wins.
      if ((type == "application/json" || type == "application/*") && json_at < 0) json_at = index;
      if (type == "application/xml" && xml_at < 0) xml_at = index;
    }
    ++index;
    start = end + 1;
  }
  return json_at >= 0 && (xml_at < 0 || json_at < xml_at);
}

}  // namespace

bool is_json_type(std::string_view content_type) {
  std::string t = lower(content_type.substr(0, content_type.find(';')));
  t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
  return t == "application/json";
}

std::optional<HttpResponse> take_json_body(HttpRequest& request) {
  if (!is_json_type(field(request, http::field::content_type))) return std::nullopt;
  // A blank body is no error; it is emptied so that no stray whitespace is left in it.
  if (request.body().find_first_not_of(" \t\r\n") == std::string::npos) {
    request.body().clear();
    return std::nullopt;
  }
  std::string reason;
  auto value = plist::from_json(request.body(), &reason);
  std::optional<std::string> xml;
  if (value) xml = plist::to_xml(*value, &reason);
  if (!xml) {
    plist::Dictionary d{{"error", "MALFORMED_REQUEST"},
                        {"reason", "the body is not a property list in JSON: " + reason}};
    // content_type stays empty, so a responder from answer_in_kind can still turn this refusal
    // into JSON.
    return HttpResponse{400, plist::to_xml(plist::Value(std::move(d))).value_or(""), {}};
  }
  request.body() = std::move(*xml);
  return std::nullopt;
}

Responder answer_in_kind(const HttpRequest& request, Responder respond) {
  const std::string accept = field(request, http::field::accept);
  const bool json = accept.empty() ? is_json_type(field(request, http::field::content_type)) : accepts_json(accept);
  if (!json) return respond;
  // The choice is already made and only respond is captured, so the request need not outlive this
  // call.
  return [respond = std::move(respond)](HttpResponse r) {
    if (!r.content_type.empty()) return respond(std::move(r));  // not a property list
    // A body that does not parse, such as an empty one, goes out unchanged.
    if (auto value = plist::parse_xml(r.body)) {
      r.body = plist::to_json(*value);
      r.content_type = "application/json";
    }
    respond(std::move(r));
  };
}

}  // namespace keelhubd
