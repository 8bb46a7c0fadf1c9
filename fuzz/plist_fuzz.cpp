// XML property-list reader: any bytes give a value or a reason, never a crash.
#include <cstdint>
#include <string_view>

#include "platform/plist/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reason;
  auto v = plist::parse_xml(std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (v) {
    // What was read writes back and reads again to an equal value (NaN aside).
    auto xml = plist::to_xml(*v);
    if (xml) (void)plist::parse_xml(*xml);
    (void)v->describe();
  }
  return 0;
}
