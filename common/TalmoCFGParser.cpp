// TalmoCFGParser: reading a volume's configuration file into its dictionary
// and writing a dictionary back as file text. See TalmoCFGParser.h for the
// grammar.
#include "common/TalmoCFGParser.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "platform/atomic_file.h"
#include "platform/paths.h"

namespace {

constexpr const char* kBadConfigPath = "/tmp/badconfig.cfg";
// volumeID puts this prefix before the volume name and initWithFileName takes it off, so a
// volume's identifier can be given where a file name is expected.
constexpr std::string_view kVolumePrefix = "Volume_";
constexpr mode_t kConfigMask = 022;

// Blanks and line breaks skipped before a value.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
// What may stand before a key for it to count.
bool isKeyBoundary(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }
// What must follow a word key.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Folds ASCII letters only, whatever the locale, and one byte for one byte. CFGScanner relies on
// that: an offset found in the folded text is also an offset in the original.
char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

std::string folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = foldCase(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

std::size_t skipSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && isSpace(text[pos])) ++pos;
  return pos;
}

// Gives the end of the run of word characters at pos, or pos itself when there is none, which
// callers use to recognise an empty value. A character outside the set ends the word, so in "[Disk
// LUN1]" the name is LUN1.
std::size_t wordEnd(std::string_view text, std::size_t pos) {
  const CFGCharacterSet& word = TalmoCFGParser::alphanumericExtendedCharacterSet();
  while (pos < text.size() && word.contains(text[pos])) ++pos;
  return pos;
}

// A signed decimal 64-bit integer after blanks and line breaks. On success
// pos moves past the digits; a number out of range counts as none.
bool scanInt64(std::string_view text, std::size_t& pos, std::int64_t& out) {
  // Works on a copy of the position, so a failed scan leaves the caller's pos alone.
  std::size_t p = skipSpaces(text, pos);
  bool negative = false;
  if (p < text.size() && (text[p] == '+' || text[p] == '-')) negative = text[p++] == '-';
  const std::size_t digits = p;
  std::uint64_t magnitude = 0;
  // The largest magnitude depends on the sign: 9223372036854775807 for positive numbers and one
  // more for negative ones.
  const std::uint64_t limit =
      negative ? std::uint64_t{1} << 63 : std::uint64_t{std::numeric_limits<std::int64_t>::max()};
  bool overflow = false;
  for (; p < text.size() && text[p] >= '0' && text[p] <= '9'; ++p) {
    const unsigned d = static_cast<unsigned>(text[p] - '0');
    // Tested before multiplying, so magnitude cannot wrap. With magnitude 922337203685477580 and a
    // positive sign, a further digit 7 gives (limit - 7) / 10 = 922337203685477580 and is
    // accepted; a digit 8 gives 922337203685477579 and counts as overflow.
    if (overflow || magnitude > (limit - d) / 10) {
      overflow = true;
      continue;
    }
    magnitude = magnitude * 10 + d;
  }
  if (p == digits || overflow) return false;
  // Negating as unsigned avoids signed overflow for the magnitude 2^63, whose positive value does
  // not fit an int64.
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  pos = p;
  return true;
}

// The power of two for a size letter in either case, and 0 for other characters. numberForKey uses
// the 0 as its test for "not a size letter".
int sizeShift(char c) {
  switch (foldCase(c)) {
    case 'k': return 10;
    case 'm': return 20;
    case 'g': return 30;
    case 't': return 40;
    default: return 0;
  }
}

std::vector<std::string> concatenated(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> out(a);
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view key) {
  return std::find(list.begin(), list.end(), key) != list.end();
}

// "%@_%@" of a kind and an item's name, the identifier of a record.
std::string recordID(std::string_view kind, const plist::Value* name) {
  std::string id(kind);
  id += '_';
  id += name ? name->describe() : "(null)";
  return id;
}

const plist::Array* arrayMember(const plist::Dictionary& d, std::string_view key) {
  const plist::Value* v = d.find(key);
  return v ? v->array_if() : nullptr;
}

// Each section of a kind, from the start of the file, read into a record;
// the records that read keeps, each with its "_id_".
template <typename Read>
plist::Array readSections(CFGScanner& file, std::string_view tag, Read read) {
  plist::Array records;
  // Each kind starts again at the top, as sections of different kinds may be mixed in any order.
  // The scanner moves past a section when it hands it out, so a refused one is skipped and the
  // walk goes on.
  file.setPosition(0);
  while (auto section = file.nextScannerForTag(tag)) {
    plist::Dictionary record;
    if (!read(*section, record)) continue;
    // The id comes from the name the section gave: tag "Disk" and name LUN1 make "Disk_LUN1". A
    // section kept without a name gets "(null)" in that place.
    record.set("_id_", recordID(tag, record.find(tag)));
    records.emplace_back(std::move(record));
  }
  return records;
}

}  // namespace

// --- CommentRemover ----------------------------------------------------------

std::string stringWithoutComments(std::string_view text) {
  // Each input byte gives at most one output byte, so a buffer of the input's size is enough and
  // is cut at the end. Line breaks all come out as '\r', and "\r\n" as two of them; keys still
  // begin after a boundary, since isKeyBoundary accepts '\r'.
  std::string out(text.size(), '\0');
  char* o = out.data();
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Copy up to the next comment or line break, then handle it.
    const char* stop = p;
    while (stop < end && *stop != '#' && *stop != '\n' && *stop != '\r') ++stop;
    std::memcpy(o, p, static_cast<std::size_t>(stop - p));
    o += stop - p;
    p = stop;
    if (p == end) break;
    // Skips the comment but leaves its line break to the code below, so "Quotas No # off\nBrls
    // Yes" becomes "Quotas No \rBrls Yes" and the next key still begins a line.
    if (*p == '#') {
      while (p < end && *p != '\n' && *p != '\r') ++p;
      if (p == end) break;
    }
    *o++ = '\r';
    ++p;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// --- ParsingExtensions -------------------------------------------------------

namespace {

// What an index needs to know of its keys, worked out once per key list:
// the keys by first byte with their first (up to) eight bytes as a word, to
// turn most near misses away without a call, and a bit per pair of first two
// bytes, so most positions of a text cost one bit test.
struct KeyTable {
  struct Candidate {
    std::size_t id;
    std::uint64_t prefix = 0, mask = 0;
  };
  std::vector<std::string> source;  // the list as given
  std::vector<std::string> keys;    // distinct and not empty; ids index it
  std::map<std::string, std::size_t, std::less<>> ids;
  std::array<std::vector<Candidate>, 256> byFirst;
  std::vector<std::uint64_t> pairs = std::vector<std::uint64_t>(65536 / 64);
  std::vector<std::pair<unsigned char, std::size_t>> singles;  // one-byte keys

  // Loads up to eight bytes and leaves the rest zero, without reading beyond what is available.
  // Prefix, mask and text word all go through it, so comparing them works with either byte order.
  static std::uint64_t load(const unsigned char* p, std::size_t available) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, available < 8 ? available : 8);
    return word;
  }

  explicit KeyTable(const std::vector<std::string>& list) : source(list) {
    // The two bytes form a 16-bit number that picks one bit: "Jo" is 0x4A6F = 19055, which is bit
    // 47 of word 297. The index tests the same bit for each pair of bytes in the text.
    auto markPair = [&](unsigned first, unsigned second) {
      const unsigned v = first << 8 | second;
      pairs[v >> 6] |= std::uint64_t{1} << (v & 63);
    };
    for (const std::string& key : list) {
      // Empty keys and repeats are dropped, so an id is an index into keys and not into the list
      // as given.
      if (key.empty() || ids.count(key)) continue;
      const std::size_t id = keys.size();
      keys.push_back(key);
      ids.emplace(key, id);
      const auto first = static_cast<unsigned char>(key[0]);
      Candidate c{id};
      const std::size_t head = key.size() < 8 ? key.size() : 8;
      c.prefix = load(reinterpret_cast<const unsigned char*>(key.data()), head);
      const std::uint64_t ones = ~std::uint64_t{0};
      // Loading ones over the key's length gives 0xFF for each byte of the key and zero behind it.
      // For "Debug" five bytes are compared, and whatever follows the word in the text does not
      // disturb the match.
      c.mask = load(reinterpret_cast<const unsigned char*>(&ones), head);
      byFirst[first].push_back(c);
      if (key.size() == 1) {
        // A one-byte key may be followed by anything, so all 256 pairs that start with it are
        // marked. The last byte of a text starts no pair; singles lets the index test it
        // separately.
        for (unsigned second = 0; second < 256; ++second) markPair(first, second);
        singles.push_back({first, id});
      } else {
        markPair(first, static_cast<unsigned char>(key[1]));
      }
    }
  }

  // The table of list: the last one this thread made when it was for the
  // same list (parses index the same global keys every time), else a new one.
  static std::shared_ptr<const KeyTable> of(const std::vector<std::string>& list) {
    // Compared by content, not by address. Each index holds its own shared pointer, so replacing
    // last for another list does not take the table away from an index still in use.
    thread_local std::shared_ptr<const KeyTable> last;
    if (!last || last->source != list) last = std::make_shared<const KeyTable>(list);
    return last;
  }
};

}  // namespace

// Every occurrence (overlapping ones included) of a fixed set of keys,
// found in one pass; lookups then cost a binary search instead of a search
// of the text.
struct CFGScanner::OccurrenceIndex {
  std::shared_ptr<const KeyTable> table;
  std::vector<std::vector<std::size_t>> positions;  // by key id

  OccurrenceIndex(std::string_view text, const std::vector<std::string>& keys)
      : table(KeyTable::of(keys)), positions(table->keys.size()) {
    const KeyTable& k = *table;
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    // The position only grows, so each key's list comes out sorted, which the binary search in
    // lookup needs.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const unsigned v = unsigned{t[i]} << 8 | t[i + 1];
      if (!(k.pairs[v >> 6] >> (v & 63) & 1)) continue;
      const std::uint64_t word = KeyTable::load(t + i, n - i);
      for (const KeyTable::Candidate& c : k.byFirst[t[i]]) {
        const std::string& key = k.keys[c.id];
        // The masked word settles keys of up to eight bytes; for longer ones only the tail is left
        // to compare. The length test matters near the end of the text, where load pads with
        // zeros, and it has to come before memcmp reads the tail.
        if ((word & c.mask) != c.prefix || key.size() > n - i) continue;
        if (key.size() <= 8 || std::memcmp(t + i + 8, key.data() + 8, key.size() - 8) == 0)
          positions[c.id].push_back(i);
      }
    }
    // The final byte can match one-byte keys only. Being appended last, it keeps their lists
    // sorted.
    if (n > 0)
      for (const auto& [byte, id] : k.singles)
        if (t[n - 1] == byte) positions[id].push_back(n - 1);
  }

  // Whether key is indexed; when it is, at is its first occurrence at or after from.
  bool lookup(std::string_view key, std::size_t from, std::size_t& at) const {
    auto it = table->ids.find(key);
    if (it == table->ids.end()) return false;
    const std::vector<std::size_t>& list = positions[it->second];
    auto p = std::lower_bound(list.begin(), list.end(), from);
    // An indexed key without a further hit answers true with npos. That is a final "not found",
    // and findKey does not search the text again.
    at = p == list.end() ? std::string_view::npos : *p;
    return true;
  }
};

CFGScanner::CFGScanner(std::string_view text, bool caseSensitive) : text_(text), case_sensitive_(caseSensitive) {
  // The folded copy is made only when case is ignored. Searches then run on it while values are
  // cut from text_, so names keep their case.
  if (!caseSensitive) folded_ = ::folded(text);
}

void CFGScanner::indexKeys(const std::vector<std::string>& keys) {
  if (case_sensitive_) {
    index_ = std::make_shared<const OccurrenceIndex>(text_, keys);
  } else {
    std::vector<std::string> foldedKeys;
    for (const auto& k : keys) foldedKeys.push_back(::folded(k));
    index_ = std::make_shared<const OccurrenceIndex>(folded_, foldedKeys);
  }
}

namespace {

// Keys are short and so are most sections: find the first byte with memchr
// and compare the rest in place.
std::size_t search(std::string_view haystack, std::string_view needle, std::size_t from) {
  // The order of the tests matters: from is compared with the size before it is subtracted, as the
  // unsigned difference would otherwise wrap. An empty needle finds nothing.
  if (needle.empty() || from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
  const char* const base = haystack.data();
  const char* p = base + from;
  const char* const last = base + haystack.size() - needle.size();  // the last place a match can begin
  const char first = needle[0];
  const std::string_view rest = needle.substr(1);
  while (p <= last) {
    p = static_cast<const char*>(std::memchr(p, first, static_cast<std::size_t>(last - p) + 1));
    if (!p) break;
    if (std::string_view(p + 1, rest.size()) == rest) return static_cast<std::size_t>(p - base);
    ++p;
  }
  return std::string_view::npos;
}

}  // namespace

std::size_t CFGScanner::find(std::string_view needle, std::size_t from) const {
  if (case_sensitive_) return search(text_, needle, from);
  // Keys of up to 64 bytes are folded on the stack, without an allocation per lookup. The view key
  // points into one of the two buffers, so both have to live until the search is done.
  char small[64];
  std::string large;
  std::string_view key;
  if (needle.size() <= sizeof small) {
    for (std::size_t i = 0; i < needle.size(); ++i) small[i] = foldCase(needle[i]);
    key = std::string_view(small, needle.size());
  } else {
    large = ::folded(needle);
    key = large;
  }
  return search(folded_, key, from);
}

// The index is only a shortcut: a key it does not hold is searched for in the text, so indexKeys
// changes the cost of a lookup and not its answer.
std::size_t CFGScanner::findKey(std::string_view key, std::size_t from) const {
  if (index_) {
    std::size_t at;
    if (case_sensitive_ ? index_->lookup(key, from, at) : index_->lookup(::folded(key), from, at)) return at;
  }
  return find(key, from);
}

std::optional<CFGScanner> CFGScanner::nextScannerForTag(std::string_view tag) {
  // The blank at the end keeps "Disk" from matching "DiskType". The section begins at the tag,
  // without its '[', so that its name can be read as the value of a key spelled like the tag:
  // "Disk LUN1]" answers LUN1 for "Disk".
  std::string pattern(tag);
  pattern += ' ';
  const std::size_t start = find(pattern, pos_);
  if (start == std::string_view::npos) {
    pos_ = text_.size();
    return std::nullopt;
  }
  // A section runs to the next '[' or to the end of the text. pos_ is left there, so the next call
  // goes on with what follows. The returned scanner ignores case even when this one does not.
  std::size_t end = text_.find('[', start);
  if (end == std::string_view::npos) end = text_.size();
  pos_ = end;
  if (end == start) return std::nullopt;
  return CFGScanner(text_.substr(start, end - start), false);
}

bool CFGScanner::readNodeIntoArrayNew(plist::Array& array) {
  // "Node" counts as a key word only: at a line start or after a blank, with
  // a blank after it, so names and values such as "NodeGroup", "DataNodes"
  // or "NodeLocal" are passed over.
  constexpr std::string_view kNode = "Node";
  // nextWordStart moves from past each hit, so the loop also gets on after a "Node" that it
  // rejects.
  std::size_t from = pos_;
  std::size_t at;
  do {
    at = nextWordStart(kNode, from);
  } while (at != std::string_view::npos && (at + kNode.size() >= text_.size() || !isBlank(text_[at + kNode.size()])));
  if (at == std::string_view::npos) {
    pos_ = text_.size();
    return false;
  }
  const std::size_t labelStart = skipSpaces(text_, at + kNode.size());
  const std::size_t labelEnd = wordEnd(text_, labelStart);
  // pos_ moves past what was read even when the node turns out unusable. A false return ends the
  // loop in parseText, so the nodes collected are those before the first one that lacks a label or
  // a number from zero up.
  pos_ = labelEnd;
  if (labelEnd == labelStart) return false;
  std::int64_t index = 0;
  std::size_t p = labelEnd;
  if (!scanInt64(text_, p, index)) return false;
  pos_ = p;
  if (index < 0) return false;
  std::string label(text_.substr(labelStart, labelEnd - labelStart));
  plist::Dictionary node;
  // "Node LUN3 0" becomes the id "Node_LUN3", the device "LUN3" and the index 0. The id is built
  // before the label is moved away on the next line.
  node.set("_id_", "Node_" + label);
  node.set("NodeDiskDevice", std::move(label));
  node.set("NodeRotationIndex", index);
  array.emplace_back(std::move(node));
  return true;
}

std::size_t CFGScanner::nextWordStart(std::string_view key, std::size_t& from) const {
  for (;;) {
    const std::size_t at = findKey(key, from);
    if (at == std::string_view::npos) return at;
    // Advanced before the boundary test, so callers that reject a hit can call again with the same
    // variable and go on behind it. For the key "Type", the one inside "DataType" is passed over
    // because an 'a' stands before it.
    from = at + key.size();
    if (at == 0 || isKeyBoundary(text_[at - 1])) return at;
    NLog("Scanned past %@, it had '%c' before it.  Trying again.", key, text_[at - 1]);
  }
}

std::optional<std::string> CFGScanner::stringForKey(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  int attempt = 1;
  for (std::size_t from = 0;;) {
    const std::size_t at = nextWordStart(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + key.size();
    // A longer word can begin with the key, as "DiskType" does with "Disk", so a hit without a
    // blank behind it does not count.
    if (p >= text_.size() || !isBlank(text_[p])) {
      NLog("%s: Trying again for key %@ [try %d]", "stringForKey", key, ++attempt);
      continue;
    }
    p = skipSpaces(text_, p);
    const std::size_t end = wordEnd(text_, p);
    // A key that is there but has no word behind it ends the search; later occurrences are not
    // tried.
    if (end == p) return std::nullopt;
    return std::string(text_.substr(p, end - p));
  }
}

std::optional<plist::Value> CFGScanner::numberForKey(std::string_view key) const {
  if (key.empty()) return std::nullopt;
  for (std::size_t from = 0;;) {
    const std::size_t at = nextWordStart(key, from);
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t p = at + key.size();
    std::int64_t number = 0;
    // Longer names drop out here because no number follows the key: "Rtios" may hit "RtiosReserve
    // 10" first, the scan fails at the 'R', and the search goes on behind it.
    if (!scanInt64(text_, p, number)) continue;
    if (number < 0) return std::nullopt;
    // Counts the size letters directly behind the digits. One is the unit, more than one makes the
    // value invalid: "4K" gives 4 << 10 = 4096 and "4KM" gives nothing. In "4KB" the B is no size
    // letter and is ignored.
    std::size_t letters = p;
    while (letters < text_.size() && sizeShift(text_[letters]) != 0) ++letters;
    if (letters - p > 1) return std::nullopt;
    if (letters == p) return plist::Value(number);
    const int shift = sizeShift(text_[p]);
    // The number is known not to be negative here, so the conversion keeps its value. For the
    // letter T the limit below is (2^64 - 1) >> 40 = 16777215, so "16777216T" is refused.
    const auto magnitude = static_cast<std::uint64_t>(number);
    // A scaled value that does not fit is no value, not a wrapped one.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() >> shift)) return std::nullopt;
    return plist::Value(magnitude << shift);
  }
}

bool CFGScanner::readBoolNamed(std::string_view name, plist::Dictionary& intoDict) const {
  // Accepts the three pairs of words that the writer uses, in either case. Another word leaves
  // intoDict untouched and returns false, just like a missing key.
  auto word = stringForKey(name);
  if (!word) return false;
  bool value;
  if (equalsIgnoringCase(*word, "Yes") || equalsIgnoringCase(*word, "Enabled") || equalsIgnoringCase(*word, "Up"))
    value = true;
  else if (equalsIgnoringCase(*word, "No") || equalsIgnoringCase(*word, "Disabled") ||
           equalsIgnoringCase(*word, "Down"))
    value = false;
  else return false;
  intoDict.set(std::string(name), value);
  return true;
}

bool CFGScanner::readNumberNamed(std::string_view name, plist::Dictionary& intoDict) const {
  auto number = numberForKey(name);
  if (!number) return false;
  intoDict.set(std::string(name), std::move(*number));
  return true;
}

bool CFGScanner::readStringNamed(std::string_view name, plist::Dictionary& intoDict) const {
  auto word = stringForKey(name);
  if (!word) return false;
  intoDict.set(std::string(name), std::move(*word));
  return true;
}

// The results are dropped on purpose of the dictionary's shape: a setting that is missing or
// unreadable is simply absent from it.
void CFGScanner::readBooleans(const std::vector<std::string>& names, plist::Dictionary& intoDict) const {
  for (const auto& name : names) readBoolNamed(name, intoDict);
}

void CFGScanner::readNumbers(const std::vector<std::string>& names, plist::Dictionary& intoDict) const {
  for (const auto& name : names) readNumberNamed(name, intoDict);
}

void CFGScanner::readStrings(const std::vector<std::string>& names, plist::Dictionary& intoDict) const {
  for (const auto& name : names) readStringNamed(name, intoDict);
}

// --- ListDrivenParsing -------------------------------------------------------

const std::vector<std::string>& TalmoCFGParser::globalBooleans() {
  // These lists decide both what parseText reads and what buildRepresentation writes. A setting
  // that is in none of them is lost when a file is read and written again, so a new one has to be
  // added here or to a list below.
  static const std::vector<std::string> list{"DataMigration",
                                             "DirWarp",
                                             "ForcePerfectFit",
                                             "FileLocks",
                                             "GlobalSuperUser",
                                             "Quotas",
                                             "Brls",
                                             "WindowsSecurity",
                                             "ForceStripeAlignment",
                                             "UnixIdFabricationOnWindows",
                                             "EnforceACLs"};
  return list;
}

const std::vector<std::string>& TalmoCFGParser::globalNumbers() {
  static const std::vector<std::string> list{"AttrTokenSize",
                                             "InodeExpandMin",
                                             "InodeExpandInc",
                                             "InodeExpandMax",
                                             "InodeDeleteMax",
                                             "StaticInodes",
                                             "DataMigrationThreadPoolSize",
                                             "BufferCacheSize",
                                             "BufferPoolSize",
                                             "DirCacheSize",
                                             "DirFDCacheSize",
                                             "StripeAlignSize",
                                             "JournalSize",
                                             "FsBlockSize",
                                             "InodeCacheSize",
                                             "IoHangLimitSecs",
                                             "MaxConnections",
                                             "MaxLogSize",
                                             "MaxLogs",
                                             "OpHangLimitSecs",
                                             "PosixStyleLinkCount",
                                             "TrimOnClose",
                                             "BrlTime",
                                             "ThreadPoolSize",
                                             "MaxMBPerClientReserve",
                                             "UnixNobodyUidOnWindows",
                                             "UnixNobodyGidOnWindows"};
  return list;
}

const std::vector<std::string>& TalmoCFGParser::globalStrings() {
  static const std::vector<std::string> list{"Debug", "AllocationStrategy", "UnixFileCreationModeOnWindows",
                                             "UnixDirectoryCreationModeOnWindows"};
  return list;
}

const std::vector<std::string>& TalmoCFGParser::globalTokens() {
  // The order here is the order in the written file: strings first, then numbers. The booleans are
  // written before them by a loop of their own.
  static const std::vector<std::string> list = concatenated(globalStrings(), globalNumbers());
  return list;
}

const std::vector<std::string>& TalmoCFGParser::globalRadixTokens() {
  // The globals that are written with a size letter, for example an FsBlockSize of 4096 as "4K".
  // The other global numbers are written out in digits.
  static const std::vector<std::string> list{"BufferCacheSize", "JournalSize", "FsBlockSize", "InodeCacheSize",
                                             "MaxLogSize"};
  return list;
}

const std::vector<std::string>& TalmoCFGParser::stripeBooleans() {
  static const std::vector<std::string> list{"Exclusive", "Metadata", "Journal", "Status", "Read", "Write"};
  return list;
}

const std::vector<std::string>& TalmoCFGParser::stripeNumbers() {
  static const std::vector<std::string> list{"StripeClusters", "BWMFields",    "StripeBreadth", "Rtios",
                                             "Rtmb",           "RtiosReserve", "RtmbReserve",   "RtTokenTimeout"};
  return list;
}

const std::vector<std::string>& TalmoCFGParser::stripeStrings() {
  // StripeGroup is read like a setting because it is the section's own name, from which
  // readSections makes the id and appendStripeGroup the header.
  static const std::vector<std::string> list{"StripeGroup", "Affinity", "MultiPathMethod"};
  return list;
}

const CFGCharacterSet& TalmoCFGParser::alphanumericExtendedCharacterSet() {
  static const CFGCharacterSet set = [] {
    CFGCharacterSet s;
    s.addRange('a', 'z');
    s.addRange('A', 'Z');
    s.addRange('0', '9');
    s.add('_');
    s.add('.');
    s.add('-');
    return s;
  }();
  return set;
}

// --- Construction ------------------------------------------------------------

std::optional<TalmoCFGParser> TalmoCFGParser::parserForFile(const std::optional<std::string>& fileName) {
  if (!fileName) {
    NError("parserForFile: fileName is nil");
    return std::nullopt;
  }
  TalmoCFGParser parser;
  if (!parser.initWithFileName(fileName)) return std::nullopt;
  return parser;
}

TalmoCFGParser TalmoCFGParser::parserWithDict(const plist::Dictionary& dict) {
  TalmoCFGParser parser;
  // A dictionary that initWithDict refuses still yields a parser, but one without a volume name,
  // and its file methods then fail.
  parser.initWithDict(dict);
  return parser;
}

bool TalmoCFGParser::initWithFileName(const std::optional<std::string>& fileName) {
  *this = TalmoCFGParser();
  if (!fileName) {
    NError("initWithFileName: fileName is nil");
    return false;
  }
  std::string name = *fileName;
  // "Volume_Media.cfg" becomes "Media.cfg" here and "Media" below. Only the last extension goes,
  // so "a.b.cfg" gives "a.b", and a name that is all extension, such as ".cfg", is kept. A bare
  // name with a dot loses its end too: "Media.2" gives "Media".
  if (name.compare(0, kVolumePrefix.size(), kVolumePrefix) == 0) name.erase(0, kVolumePrefix.size());
  // Without its extension: the last "." of the last path component, unless
  // it begins the component.
  const std::size_t slash = name.rfind('/');
  const std::size_t componentStart = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > componentStart) name.erase(dot);
  volume_name_ = std::move(name);
  // The name stays set even when there is no such file; parserForFile drops the parser in that
  // case.
  return configFileExists();
}

TalmoCFGParser& TalmoCFGParser::initWithDict(const plist::Dictionary& dict) {
  *this = TalmoCFGParser();
  // All entries are checked before one is taken over, so a missing or wrongly typed entry leaves
  // the parser empty and not half filled.
  const plist::Value* name = dict.find("Name");
  if (!name || !name->is_string()) return *this;
  const plist::Value* id = dict.find("_id_");
  if (!id || !id->is_string()) return *this;
  const plist::Value* globals = dict.find("Globals");
  if (!globals || !globals->is_dictionary()) return *this;
  for (const char* key : {"DiskTypes", "Disks", "StripeGroups"}) {
    const plist::Value* v = dict.find(key);
    if (!v || !v->is_array()) return *this;
  }
  volume_name_ = *name->string_if();
  // The id is built anew from the name, so volume_name_ has to be set first. The dictionary's own
  // "_id_" must be a string, but its text is not used.
  dictionary_.set("_id_", volumeID());
  dictionary_.set("Name", *name);
  for (const char* key : {"Globals", "DiskTypes", "Disks", "StripeGroups"}) dictionary_.set(key, *dict.find(key));
  return *this;
}

// --- Parsing -----------------------------------------------------------------

bool TalmoCFGParser::parse() {
  auto path = pathToConfigFile();
  std::string text;
  // Without a usable path or a readable file, dictionary_ stays as it was.
  if (!path || !platform::read_whole_file(*path, &text)) return false;
  return parseText(text);
}

bool TalmoCFGParser::parseText(std::string_view raw) {
  const std::string text = stringWithoutComments(raw);
  if (text.empty()) return false;
  // Faults are gathered here instead of ending the parse, so one run logs them all and dictionary_
  // still receives what could be read.
  bool ok = true;

  // Global keys and section tags are matched with their case; the keys inside a section are not,
  // because nextScannerForTag returns scanners that ignore it.
  CFGScanner file(text, true);
  // The global keys count anywhere in the text: one pass finds them all.
  static const std::vector<std::string> globalKeys =
      concatenated(concatenated(globalBooleans(), globalNumbers()), globalStrings());
  file.indexKeys(globalKeys);
  plist::Dictionary globals;
  file.readBooleans(globalBooleans(), globals);
  file.readNumbers(globalNumbers(), globals);
  file.readStrings(globalStrings(), globals);

  // A type without a sector size is dropped quietly; other incomplete types
  // and disks are dropped too, and only the types make the parse fail.
  plist::Array diskTypes = readSections(file, "DiskType", [&](const CFGScanner& section, plist::Dictionary& record) {
    const bool named = section.readStringNamed("DiskType", record);
    const bool sectors = section.readNumberNamed("Sectors", record);
    const bool sectorSize = section.readNumberNamed("SectorSize", record);
    const bool complete = named && sectors && sectorSize;
    if (!complete && !(named && sectors)) ok = false;
    return complete;
  });
  if (diskTypes.empty()) {
    NError("parse: No disk types for volume %@", volume_name_);
    ok = false;
  }

  plist::Array disks = readSections(file, "Disk", [](const CFGScanner& section, plist::Dictionary& record) {
    const bool named = section.readStringNamed("Disk", record);
    const bool status = section.readBoolNamed("Status", record);
    return section.readStringNamed("Type", record) && named && status;
  });
  if (disks.empty()) {
    NError("parse: No disks for volume %@", volume_name_);
    ok = false;
  }

  plist::Array stripeGroups = readSections(file, "StripeGroup", [&](CFGScanner& section, plist::Dictionary& record) {
    // Unlike disk types and disks, a group is kept even when settings are missing from it. Only an
    // empty node list makes the parse fail, and the group is stored even then.
    section.readBooleans(stripeBooleans(), record);
    section.readNumbers(stripeNumbers(), record);
    section.readStrings(stripeStrings(), record);
    plist::Array nodes;
    section.setPosition(0);
    while (section.readNodeIntoArrayNew(nodes)) {
    }
    if (nodes.empty()) {
      NError("parse: No disks in storage pool %@ volume %@", record.find("StripeGroup"), volume_name_);
      ok = false;
    }
    record.set("Nodes", std::move(nodes));
    return true;
  });
  if (stripeGroups.empty()) {
    NError("parse: No stripe groups in volume %@", volume_name_);
    ok = false;
  }

  // The old contents are replaced as a whole, also when ok is false, so after a failed parse the
  // dictionary holds the part that was understood.
  dictionary_.clear();
  dictionary_.set("_id_", volumeID());
  if (volume_name_) dictionary_.set("Name", *volume_name_);
  dictionary_.set("Globals", std::move(globals));
  dictionary_.set("DiskTypes", std::move(diskTypes));
  dictionary_.set("Disks", std::move(disks));
  dictionary_.set("StripeGroups", std::move(stripeGroups));
  return ok;
}

// --- WriteConfigHelpers ------------------------------------------------------

std::string TalmoCFGParser::convertNumberToByteForm(std::uint64_t number) {
  // The largest unit that divides evenly is taken, so nothing is rounded: 1572864 is no multiple
  // of 1M but is one of 1K and gives "1536K", while 1000 stays "1000". Zero divides by the first
  // unit and gives "0T", which numberForKey reads back as 0.
  static constexpr struct {
    int shift;
    char letter;
  } units[] = {{40, 'T'}, {30, 'G'}, {20, 'M'}, {10, 'K'}};
  for (const auto& unit : units) {
    const std::uint64_t size = std::uint64_t{1} << unit.shift;
    if (number % size == 0) return std::to_string(number / size) + unit.letter;
  }
  return std::to_string(number);
}

void TalmoCFGParser::appendSeparator(std::string& out, std::string_view key) const {
  // With tab stops every eight columns, keys of up to 23 characters get their values in column 24:
  // "DirWarp" (7) takes three tabs, "FsBlockSize" (11) two and "MaxMBPerClientReserve" (21) one.
  // Outside the global section a single blank is used.
  if (!prints_tabs_) {
    out += ' ';
  } else if (key.size() <= 7) {
    out += "\t\t\t";
  } else if (key.size() <= 15) {
    out += "\t\t";
  } else {
    out += '\t';
  }
}

const plist::Value* TalmoCFGParser::beginLine(std::string& out, std::string_view key, const plist::Dictionary* inDict,
                                              const char* builder) {
  // A missing dictionary or an empty key is an error that marks the whole text as bad, while a key
  // the dictionary lacks is normal and writes nothing. When a value is returned, key and separator
  // are already written and the caller has to finish the line.
  if (!inDict || key.empty()) {
    NError("%s: key %@ or dict %p (%d items) is missing", builder, key, inDict, inDict ? inDict->size() : 0);
    error_ = true;
    out += "ERROR";
    return nullptr;
  }
  const plist::Value* value = inDict->find(key);
  if (!value) return nullptr;
  out += key;
  appendSeparator(out, key);
  return value;
}

void TalmoCFGParser::appendBoolLine(std::string& out, std::string_view key, const plist::Dictionary* inDict,
                                    std::string_view yes, std::string_view no) {
  const plist::Value* value = beginLine(out, key, inDict, "boolLineForKey");
  if (!value) return;
  out += value->truth() ? yes : no;
  out += '\n';
}

void TalmoCFGParser::appendLine(std::string& out, std::string_view key, const plist::Dictionary* inDict, bool compress,
                                const char* builder) {
  const plist::Value* value = beginLine(out, key, inDict, builder);
  if (!value) return;
  if (compress && value->is_number()) {
    // Taken as unsigned 64-bit, as the file system reads sizes.
    auto u = value->as_uint64();
    out += convertNumberToByteForm(u ? *u : static_cast<std::uint64_t>(value->int_or(0)));
  } else {
    out += value->describe();
  }
  out += '\n';
}

void TalmoCFGParser::appendTag(std::string& out, std::string_view key, const plist::Dictionary* inDict) {
  // A setting line may be left out, but a section header may not: the lines after it would fall
  // into the section before. A missing name is therefore an error here.
  const plist::Value* value = inDict && !key.empty() ? inDict->find(key) : nullptr;
  if (!value) {
    const plist::Value dict = inDict ? plist::Value(*inDict) : plist::Value();
    NError("tagForKey: %@ inDict: %@ => %@", key, dict, value);
    error_ = true;
    out += "ERROR";
    return;
  }
  out += "\n[";
  out += key;
  out += ' ';
  out += value->describe();
  out += "]\n";
}

std::optional<std::string> TalmoCFGParser::boolLineForKey(std::string_view key, const plist::Dictionary* inDict,
                                                          std::string_view yes, std::string_view no) {
  // An empty line means that the dictionary lacks the key, and gives nullopt. A missing dictionary
  // gives the text "ERROR" instead and sets error_.
  std::string line;
  appendBoolLine(line, key, inDict, yes, no);
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> TalmoCFGParser::lineForKey(std::string_view key, const plist::Dictionary* inDict) {
  std::string line;
  appendLine(line, key, inDict, true, "lineForKey");
  if (line.empty()) return std::nullopt;
  return line;
}

std::optional<std::string> TalmoCFGParser::uncompressedLineForKey(std::string_view key,
                                                                  const plist::Dictionary* inDict) {
  std::string line;
  appendLine(line, key, inDict, false, "uncompressedLineForKey");
  if (line.empty()) return std::nullopt;
  return line;
}

std::string TalmoCFGParser::tagForKey(std::string_view key, const plist::Dictionary* inDict) {
  std::string line;
  appendTag(line, key, inDict);
  return line;
}

// --- Writing -----------------------------------------------------------------

namespace {

void appendBanner(std::string& out, std::string_view title) {
  static const std::string stars(76, '*');
  out += "\n\n# ";
  out += stars;
  out += "\n# ";
  out += title;
  out += "\n# ";
  out += stars;
  out += '\n';
}

const plist::Dictionary* dictOf(const plist::Value& v) { return v.dict_if(); }

}  // namespace

void TalmoCFGParser::appendStripeGroup(std::string& out, const plist::Dictionary* group, bool& journalWritten) {
  // A list item that is no dictionary arrives here as null. appendTag and the line functions then
  // set error_, so the text is refused as a whole.
  appendTag(out, "StripeGroup", group);
  appendBoolLine(out, "Status", group, "Up", "Down");
  appendBoolLine(out, "Exclusive", group, "Yes", "No");
  appendBoolLine(out, "Metadata", group, "Yes", "No");
  // One group of a volume holds the journal: the first that says so.
  const plist::Value* journal = group ? group->find("Journal") : nullptr;
  // With three groups whose Journal is No, Yes and Yes, the lines written are No, Yes and No: the
  // second sets journalWritten and the third takes the other branch. A group without the key also
  // gets an explicit No.
  if (!journalWritten && journal) {
    appendBoolLine(out, "Journal", group, "Yes", "No");
    journalWritten = journal->truth();
  } else {
    out += "Journal";
    appendSeparator(out, "Journal");
    out += "No\n";
  }
  // An exclusive metadata or journal group takes no affinity.
  const bool exclusive = group && plist::truth_of(group->find("Exclusive"));
  const bool special = group && (plist::truth_of(journal) || plist::truth_of(group->find("Metadata")));
  if (!(exclusive && special)) appendLine(out, "Affinity", group, true, "lineForKey");
  appendBoolLine(out, "Read", group, "Enabled", "Disabled");
  appendBoolLine(out, "Write", group, "Enabled", "Disabled");
  appendLine(out, "MultiPathMethod", group, true, "lineForKey");
  // These are written in plain digits, without a size letter: a StripeBreadth of 1024 stays "1024"
  // and does not become "1K".
  for (const auto& key : stripeNumbers())
    if (group && group->contains(key)) appendLine(out, key, group, false, "uncompressedLineForKey");
  const plist::Array* nodes = group ? arrayMember(*group, "Nodes") : nullptr;
  if (!nodes) return;
  for (const auto& item : *nodes) {
    const plist::Dictionary* node = dictOf(item);
    const plist::Value* device = node ? node->find("NodeDiskDevice") : nullptr;
    const plist::Value* index = node ? node->find("NodeRotationIndex") : nullptr;
    if (!device || !index) {
      // A node line without its LUN or place would damage the volume's file.
      NError("configFileRepresentation: node %@ of stripe group %@ is incomplete", item,
             group ? group->find("StripeGroup") : nullptr);
      // The flag keeps the text out of the volume's file. The loop goes on, so further incomplete
      // nodes are logged as well.
      error_ = true;
      out += "ERROR";
      continue;
    }
    out += "Node ";
    out += device->describe();
    out += ' ';
    out += index->describe();
    out += '\n';
  }
}

std::string TalmoCFGParser::buildRepresentation() {
  // Reset here, so error_ tells about the latest build only; callers look at it right after this
  // returns. Tabs are used for the global section and switched off before the others.
  error_ = false;
  prints_tabs_ = true;
  std::string out;
  appendBanner(out, "A global section for defining file system-wide parameters.");
  const plist::Value* globalsValue = dictionary_.find("Globals");
  if (const plist::Dictionary* globals = globalsValue ? globalsValue->dict_if() : nullptr) {
    for (const auto& key : globalBooleans())
      if (globals->contains(key)) appendBoolLine(out, key, globals, "Yes", "No");
    for (const auto& key : globalTokens()) {
      if (!globals->contains(key)) continue;
      if (contains(globalRadixTokens(), key)) appendLine(out, key, globals, true, "lineForKey");
      else appendLine(out, key, globals, false, "uncompressedLineForKey");
    }
  }
  prints_tabs_ = false;

  appendBanner(out, "A disktype section for defining disk hardware parameters.");
  if (const plist::Array* types = arrayMember(dictionary_, "DiskTypes")) {
    for (const auto& item : *types) {
      const plist::Dictionary* type = dictOf(item);
      appendTag(out, "DiskType", type);
      appendLine(out, "Sectors", type, true, "lineForKey");
      appendLine(out, "SectorSize", type, true, "lineForKey");
    }
  }

  appendBanner(out, "A disk section for defining disks in the hardware configuration.");
  if (const plist::Array* disks = arrayMember(dictionary_, "Disks")) {
    for (const auto& item : *disks) {
      const plist::Dictionary* disk = dictOf(item);
      appendTag(out, "Disk", disk);
      appendBoolLine(out, "Status", disk, "Up", "Down");
      appendLine(out, "Type", disk, true, "lineForKey");
    }
  }

  appendBanner(out, "A stripe section for defining stripe groups.");
  if (const plist::Array* groups = arrayMember(dictionary_, "StripeGroups")) {
    // Declared outside the loop because the rule of one journal group spans all groups of the
    // volume.
    bool journalWritten = false;
    for (const auto& item : *groups) appendStripeGroup(out, dictOf(item), journalWritten);
  }
  return out;
}

std::optional<std::string> TalmoCFGParser::configFileRepresentation() {
  std::string text = buildRepresentation();
  if (error_) return std::nullopt;
  return text;
}

bool TalmoCFGParser::writeConfiguration() {
  NLog("writeConfiguration: writing configuration for %@", volume_name_);
  // The text is complete before a file is touched. If building it failed, the volume's own file
  // stays as it was and the faulty text goes to kBadConfigPath, where it can be looked at.
  const std::string text = buildRepresentation();
  std::string reason;
  if (error_) {
    NError("writeConfiguration: Attempting to create bad config.  Wrote to /tmp/badconfig.cfg");
    if (!platform::replace_file_atomically(platform::system_path(kBadConfigPath), text, kConfigMask, &reason))
      NError("writeConfiguration: Could not write %s: %@", kBadConfigPath, reason);
    return false;
  }
  auto path = pathToConfigFile();
  if (!path) return false;
  if (!platform::replace_file_atomically(*path, text, kConfigMask, &reason)) {
    NError("writeConfiguration: Could not write %@: %@", *path, reason);
    return false;
  }
  return true;
}

// --- Files -------------------------------------------------------------------

std::optional<std::string> TalmoCFGParser::pathToConfigFile() const {
  if (!volume_name_) {
    NError("pathToConfigFile: Volume name is nil");
    return std::nullopt;
  }
  if (volume_name_->empty()) {
    NError("pathToConfigFile: Volume name is zero length");
    return std::nullopt;
  }
  // The name arrives from requests: it must stay one file in the
  // configuration directory.
  if (volume_name_->find('/') != std::string::npos || volume_name_->find('\0') != std::string::npos) {
    NError("pathToConfigFile: Volume name %@ is not a file name", *volume_name_);
    return std::nullopt;
  }
  // No separator is put between directory and name, so the directory path has to bring its own
  // trailing slash.
  return platform::system_path(vorn::kConfigDirectory) + *volume_name_ + ".cfg";
}

bool TalmoCFGParser::configFileExists() const {
  auto path = pathToConfigFile();
  if (!path) return false;
  // stat follows symbolic links, so a link to a file counts as existing and a dangling one does
  // not. Anything that is not a directory is accepted.
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) {
    NLog("configFileExists: Config file path is a directory!");
    return false;
  }
  return true;
}

bool TalmoCFGParser::deleteConfiguration() {
  // Besides finding the file, this shows that the volume name gives a path, so the optional on the
  // next line can be dereferenced.
  if (!configFileExists()) return false;
  return ::unlink(pathToConfigFile()->c_str()) == 0;
}

plist::Array TalmoCFGParser::lunNames() const {
  // The names come out group by group in the order of the configuration, and a LUN that is used
  // twice appears twice. Without stripe groups the array is empty.
  plist::Array names;
  const plist::Array* groups = arrayMember(dictionary_, "StripeGroups");
  if (!groups) return names;
  for (const auto& group : *groups) {
    const plist::Value* nodes = group.get("Nodes");
    if (!nodes || !nodes->is_array()) continue;
    for (const auto& node : *nodes->array_if())
      if (const plist::Value* device = node.get("NodeDiskDevice")) names.push_back(*device);
  }
  return names;
}

// Without a volume name the id is "Volume_(null)"; the id is built the same way for parsed files
// and for dictionaries.
std::string TalmoCFGParser::volumeID() const { return "Volume_" + volume_name_.value_or("(null)"); }
