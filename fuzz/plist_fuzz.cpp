// XML property-list reader: any bytes give a value or a reason, never a
// crash. What was read is a property list, so it writes back, in XML and in
// JSON (keelhubd answers JSON by converting its XML replies), and both read
// again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist/json.h"
#include "platform/plist/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reason;
  auto v = plist::parse_xml(std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (!v) return 0;
  (void)v->describe();
  // Compared as text, which NaN and a dropped fraction of a second leave alone.
  auto xml = plist::to_xml(*v);
  if (!xml) std::abort();
  auto back = plist::parse_xml(*xml);
  if (!back || plist::to_xml(*back) != xml) std::abort();
  const std::string json = plist::to_json(*back, /*compact=*/true);
  auto from_json = plist::from_json(json);
  if (!from_json || plist::to_json(*from_json, true) != json) std::abort();
  return 0;
}
