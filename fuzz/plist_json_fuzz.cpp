// JSON form of property lists: any bytes give a value or a reason, never a
// crash; what was read writes back and reads again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/plist/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string reason;
  auto v = plist::from_json(std::string_view(reinterpret_cast<const char*>(data), size), &reason);
  if (v) {
    const std::string text = plist::to_json(*v, /*compact=*/true);
    auto back = plist::from_json(text, &reason);
    if (!back || plist::to_json(*back, true) != text) std::abort();
  }
  return 0;
}
