// JSON form of property lists: any bytes give a value or a reason, never a
// crash; what was read writes back and reads again to the same text, and
// writes as XML (keelhubd hands JSON requests on as XML) that reads again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist/json.h"
#include "platform/plist/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reason;
  auto v = plist::from_json(std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (!v) return 0;
  const std::string text = plist::to_json(*v, /*compact=*/true);
  auto back = plist::from_json(text, &reason);
  if (!back || plist::to_json(*back, true) != text) std::abort();
  auto xml = plist::to_xml(*v);
  if (!xml) std::abort();
  auto from_xml = plist::parse_xml(*xml);
  if (!from_xml || plist::to_xml(*from_xml) != xml) std::abort();
  return 0;
}
