// Volume configuration parser: any text parses (to a dictionary or a
// failure) without a crash, in time and memory linear in its size; the key
// indexes (global keys as written, stripe group keys ignoring case) answer
// exactly as a search of the text would; and what was read writes back and
// parses again.
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"

namespace {

// The keys an index of the text must answer as a plain search does: a few
// keys per input, chosen by the input, so that every key is checked over a
// run while each input costs little more than its parse. The global keys
// are matched as they are written, the stripe group keys (and "Node")
// ignoring case, as the parser reads them.
void checkIndexAgainstSearch(const std::string& text, std::size_t seed) {
  auto listOf = [](std::initializer_list<const std::vector<std::string>*> lists) {
    std::vector<std::string> keys;
    for (const auto* list : lists) keys.insert(keys.end(), list->begin(), list->end());
    return keys;
  };
  static const std::vector<std::string> globalKeys =
      listOf({&TalmoCFGParser::globalBooleans(), &TalmoCFGParser::globalNumbers(), &TalmoCFGParser::globalStrings()});
  static const std::vector<std::string> sectionKeys = [&] {
    std::vector<std::string> k =
        listOf({&TalmoCFGParser::stripeBooleans(), &TalmoCFGParser::stripeNumbers(), &TalmoCFGParser::stripeStrings()});
    k.emplace_back("Node");
    return k;
  }();
  auto check = [&](const std::vector<std::string>& keys, bool caseSensitive, std::size_t count) {
    CFGScanner plain(text, caseSensitive);
    CFGScanner indexed(text, caseSensitive);
    indexed.indexKeys(keys);  // all of them, as the parser does
    for (std::size_t i = 0; i < count; ++i) {
      const std::string& key = keys[(seed + i * 7) % keys.size()];
      if (plain.stringForKey(key) != indexed.stringForKey(key)) std::abort();
      if (plain.numberForKey(key) != indexed.numberForKey(key)) std::abort();
    }
  };
  check(globalKeys, true, 4);
  check(sectionKeys, false, 2);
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
