// JSON beside property lists on the command path. A request whose
// Content-Type is application/json has its body read as JSON (the mapping
// of platform/plist/json.h) before it goes the usual way; the answer goes
// out as JSON when Accept names application/json, or when the request was
// JSON and names no type it accepts. Everything between sees XML only.
#pragma once

#include <optional>

#include "http_server.h"

namespace keelhubd {

bool is_json_type(std::string_view content_type);

// Turns a JSON body into the XML property list it stands for, in place.
// None when there is nothing to turn or it went well; otherwise the 400
// answer (the body is not JSON, or holds what a property list cannot).
std::optional<HttpResponse> take_json_body(HttpRequest& request);

// respond itself, or a responder that writes the answer as JSON when the
// request asks for it.
Responder answer_in_kind(const HttpRequest& request, Responder respond);

}  // namespace keelhubd
