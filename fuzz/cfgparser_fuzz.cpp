// Volume configuration parser: any text parses (to a dictionary or a
// failure) without a crash, in time and memory linear in its size; the
// global key index answers exactly as a search of the text would; and what
// was read writes back and parses again.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"

namespace {

// The keys an index of the text must answer as a plain search does: a few
// of the global keys per input, chosen by the input, so that every key is
// checked over a run while each input costs little more than its parse.
void checkIndexAgainstSearch(const std::string& text, std::size_t seed) {
  static const std::vector<std::string> keys = [] {
    std::vector<std::string> k = TalmoCFGParser::globalBooleans();
    for (const auto& n : TalmoCFGParser::globalNumbers()) k.push_back(n);
    for (const auto& s : TalmoCFGParser::globalStrings()) k.push_back(s);
    return k;
  }();
  constexpr std::size_t kPerInput = 4;
  std::vector<std::string> chosen;
  for (std::size_t i = 0; i < kPerInput; ++i) chosen.push_back(keys[(seed + i * 7) % keys.size()]);
  CFGScanner plain(text);
  CFGScanner indexed(text);
  indexed.indexKeys(keys);  // all of them, as the parser does
  for (const auto& key : chosen) {
    if (plain.stringForKey(key) != indexed.stringForKey(key)) std::abort();
    if (plain.numberForKey(key) != indexed.numberForKey(key)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    talmo::logging::set_errors_enabled(false);  // parse errors would flood the system log
    return true;
  }();
  (void)quiet;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t seed = size;
  for (std::size_t i = 0; i < size && i < 16; ++i) seed = seed * 31 + data[i];
  checkIndexAgainstSearch(stringWithoutComments(input), seed);

  TalmoCFGParser parser;
  parser.parseText(input);
  (void)parser.lunNames();
  auto text = parser.configFileRepresentation();
  if (!text) return 0;  // e.g. a stripe group without a name: nothing to write
  TalmoCFGParser again;
  again.parseText(*text);
  (void)again.configFileRepresentation();
  return 0;
}
