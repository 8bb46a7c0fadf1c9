// TalmoCFGParser: reading a volume's configuration file into its dictionary
// and writing a dictionary back as file text. See TalmoCFGParser.h for the
// grammar.
#include "common/TalmoCFGParser.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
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

// What may stand before a key for it to count.
bool isKeyBoundary(char c) { return c == '\n' || c == '\r' || c == '\t' || c == ' '; }
// What must follow a word key.
bool isBlank(char c) { return c == ' ' || c == '\t'; }

// The key word of node lines, as a list of one for the stripe groups' key
// table (whose lookups know the parser's keys by their strings).
const std::vector<std::string>& nodeKeys() {
  static const std::vector<std::string> keys{"Node"};
  return keys;
}

// Folds ASCII letters only, whatever the locale, and one byte for one byte. CFGScanner relies on
// that: an offset found in the folded text is also an offset in the original.
char foldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Eight bytes of text as one word, the first byte lowest, the bytes past the
// end as zeros. Words of eight bytes let the scans below test eight bytes
// with a few operations and no branch per byte.
std::uint64_t loadWord(const unsigned char* p, std::size_t available) {
  std::uint64_t word = 0;
  if (available >= 8) {
    std::memcpy(&word, p, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  } else {
    for (std::size_t i = 0; i < available; ++i) word |= std::uint64_t{p[i]} << (8 * i);
  }
  return word;
}

void storeWord(unsigned char* p, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(p, &word, 8);
}

constexpr std::uint64_t kOnes = 0x0101010101010101;
constexpr std::uint64_t kHighs = kOnes * 0x80;

// The high bit of each byte of word that equals c.
std::uint64_t bytesEqual(std::uint64_t word, unsigned char c) {
  const std::uint64_t x = word ^ (kOnes * c);
  return ~(((x & ~kHighs) + ~kHighs) | x | ~kHighs);
}

// The high bit of each byte that may stand before a key (isKeyBoundary).
std::uint64_t boundaryBytes(std::uint64_t word) {
  return bytesEqual(word, '\n') | bytesEqual(word, '\r') | bytesEqual(word, '\t') | bytesEqual(word, ' ');
}

// foldCase on each byte of a word: "A" to "Z" gain 0x20, other bytes stay.
std::uint64_t foldWord(std::uint64_t word) {
  const std::uint64_t low7 = word & ~kHighs;
  const std::uint64_t atLeastA = low7 + kOnes * (0x80 - 'A');
  const std::uint64_t aboveZ = low7 + kOnes * (0x80 - 'Z' - 1);
  return word | ((atLeastA & ~aboveZ & ~word & kHighs) >> 2);
}

std::string folded(std::string_view s) {
  std::string out(s);
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  std::size_t i = 0;
  for (; out.size() - i >= 8; i += 8) {
    const std::uint64_t word = foldWord(loadWord(p + i, 8));
    storeWord(p + i, word);
  }
  for (; i < out.size(); ++i) p[i] = static_cast<unsigned char>(foldCase(static_cast<char>(p[i])));
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  return true;
}

// The blanks and line breaks skipped before a value (" ", "\t", "\n", "\r",
// "\v", "\f"), as bits of the bytes up to " ": a test per byte.
constexpr std::uint64_t kSpaceBits =
    1ull << ' ' | 1ull << '\t' | 1ull << '\n' | 1ull << '\r' | 1ull << '\v' | 1ull << '\f';

std::size_t skipSpaces(std::string_view text, std::size_t pos) {
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) <= ' ' &&
         (kSpaceBits >> static_cast<unsigned char>(text[pos]) & 1) != 0)
    ++pos;
  return pos;
}

std::size_t wordEnd(std::string_view text, std::size_t pos) {
  // alphanumericExtendedCharacterSet, as bits of the byte values.
  static const std::array<std::uint64_t, 4> bits = [] {
    std::array<std::uint64_t, 4> b{};
    const CFGCharacterSet& word = TalmoCFGParser::alphanumericExtendedCharacterSet();
    for (unsigned c = 0; c < 256; ++c)
      if (word.contains(static_cast<char>(c))) b[c / 64] |= std::uint64_t{1} << (c % 64);
    return b;
  }();
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if ((bits[c / 64] >> (c % 64) & 1) == 0) break;
    ++pos;
  }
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

}  // namespace

// --- CommentRemover ----------------------------------------------------------

std::string stringWithoutComments(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return {};
  const char* const t = text.data();
  std::string out(n, '\0');
  char* o = out.data();
  // The next "#", LF and CR at or after a place, found with memchr and kept
  // until the copy passes them: each byte is searched once per character.
  auto find = [&](char c, std::size_t from) {
    const void* at = std::memchr(t + from, c, n - from);
    return at ? static_cast<std::size_t>(static_cast<const char*>(at) - t) : n;
  };
  auto nextOf = [&](char c, std::size_t& cached, std::size_t from) {
    if (cached < from) cached = find(c, from);
    return cached;
  };
  std::size_t hash = find('#', 0), lf = find('\n', 0), cr = find('\r', 0);
  std::size_t from = 0;
  while (from < n) {
    // Up to the comment (or the end) as it is, but LF as CR.
    const std::size_t stop = nextOf('#', hash, from);
    std::memcpy(o, t + from, stop - from);
    for (std::size_t at = from; nextOf('\n', lf, at) < stop; at = lf + 1) o[lf - from] = '\r';
    o += stop - from;
    if (stop == n) break;
    // The comment runs to the line break, which is kept.
    from = std::min(nextOf('\n', lf, stop), nextOf('\r', cr, stop));
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

// --- ParsingExtensions -------------------------------------------------------

// A key list prepared for indexing, once per list. Keys are grouped by their
// first two bytes (folded when ignoring case), and each is kept as 8-byte
// words, so a candidate costs one comparison per eight bytes.
struct CFGScanner::KeyTable {
  struct Candidate {
    std::uint32_t id = 0;
    std::size_t size = 0;
    std::uint64_t head = 0, mask = 0;  // the first (up to) eight bytes, and which bytes they are
  };
  static constexpr std::uint32_t kNotIndexed = ~std::uint32_t{0};

  std::vector<std::string> source;  // the list as given to indexKeys
  bool caseSensitive = true;
  // The keys as the list names them (views of source, or of lists that
  // outlive the table), with the id of each.
  std::vector<std::string_view> names;
  std::vector<std::uint32_t> nameIds;
  std::vector<std::vector<std::uint64_t>> words;  // by id: the key as matched, in words, zero padded
  std::vector<std::uint64_t> pairBits;            // a bit per first two bytes that some key begins with
  std::vector<std::uint32_t> bucketStart;         // by first two bytes: where their candidates begin
  std::vector<Candidate> candidates;

  KeyTable(std::vector<std::string> list, bool cs) : source(std::move(list)), caseSensitive(cs) {
    build(std::vector<std::string_view>(source.begin(), source.end()));
  }
  KeyTable(std::vector<std::string_view> list, bool cs) : caseSensitive(cs) { build(std::move(list)); }

  void build(std::vector<std::string_view> list) {
    names = std::move(list);
    std::vector<std::string> keys;
    for (std::string_view name : names) {
      // Such keys never begin a word where they occur: the plain search,
      // which passes over occurrences one by one, serves them.
      if (name.empty() || std::any_of(name.begin(), name.end(), [](char c) { return isKeyBoundary(c); })) {
        nameIds.push_back(kNotIndexed);
        continue;
      }
      const std::string matched = caseSensitive ? std::string(name) : ::folded(name);
      auto known = std::find(keys.begin(), keys.end(), matched);
      nameIds.push_back(static_cast<std::uint32_t>(known - keys.begin()));
      if (known == keys.end()) keys.push_back(matched);
    }
    // Each key goes to the bucket of its first two bytes; a one-byte key to
    // every bucket of its byte, as whatever follows it (or a zero past the
    // end) may be the second byte.
    auto eachPair = [&](const std::string& key, auto use) {
      const auto first = static_cast<unsigned char>(key[0]);
      if (key.size() > 1) use(first | unsigned{static_cast<unsigned char>(key[1])} << 8);
      else
        for (unsigned second = 0; second < 256; ++second) use(first | second << 8);
    };
    pairBits.assign(65536 / 64, 0);
    bucketStart.assign(65536 + 1, 0);
    for (const std::string& key : keys) {
      eachPair(key, [&](unsigned pair) {
        pairBits[pair / 64] |= std::uint64_t{1} << (pair % 64);
        ++bucketStart[pair + 1];
      });
    }
    for (std::size_t b = 1; b < bucketStart.size(); ++b) bucketStart[b] += bucketStart[b - 1];
    candidates.resize(bucketStart.back());
    std::vector<std::uint32_t> fill(bucketStart.begin(), bucketStart.end() - 1);
    for (std::uint32_t id = 0; id < keys.size(); ++id) {
      const auto* k = reinterpret_cast<const unsigned char*>(keys[id].data());
      const std::size_t size = keys[id].size();
      std::vector<std::uint64_t> w;
      for (std::size_t at = 0; at < size; at += 8) w.push_back(loadWord(k + at, size - at));
      const std::size_t headSize = size < 8 ? size : 8;
      const Candidate c{id, size, w[0], headSize == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * headSize)) - 1};
      eachPair(keys[id], [&](unsigned pair) { candidates[fill[pair]++] = c; });
      words.push_back(std::move(w));
    }
  }

  std::size_t keyCount() const { return words.size(); }

  // Calls found(candidate) for each key that text (size bytes, at least
  // one) begins with. Most places begin with no key: one bit says so.
  template <bool CaseSensitive, typename Found>
  void matchPrefixes(const unsigned char* text, std::size_t size, Found found) const {
    std::uint64_t word = loadWord(text, size);
    if constexpr (!CaseSensitive) word = foldWord(word);
    const auto pair = static_cast<std::size_t>(word & 0xffff);
    if ((pairBits[pair / 64] >> (pair % 64) & 1) == 0) return;
    const Candidate* const end = candidates.data() + bucketStart[pair + 1];
    for (const Candidate* c = candidates.data() + bucketStart[pair]; c != end; ++c) {
      if ((word & c->mask) != c->head || c->size > size) continue;
      if (c->size > 8 && !restMatches<CaseSensitive>(text, c->size, words[c->id])) continue;
      found(*c);
    }
  }

  template <bool CaseSensitive>
  static bool restMatches(const unsigned char* text, std::size_t keySize, const std::vector<std::uint64_t>& key) {
    for (std::size_t w = 1; w < key.size(); ++w) {
      std::uint64_t t = loadWord(text + 8 * w, keySize - 8 * w);
      if constexpr (!CaseSensitive) t = foldWord(t);
      if (t != key[w]) return false;
    }
    return true;
  }

  // The id of a key as a caller names it; false when it is not indexed.
  // Callers that name keys with the strings of the table's own list, in its
  // order (as the parser does), are known by the strings' addresses: hint
  // is the place in the list of the last such name.
  bool idOf(std::string_view key, std::size_t& hint, std::uint32_t& id) const {
    for (std::size_t at : {hint, hint + 1}) {
      if (at < names.size() && names[at].data() == key.data() && names[at].size() == key.size()) {
        hint = at;
        id = nameIds[at];
        return id != kNotIndexed;
      }
    }
    if (key.empty()) return false;
    bool known = false;
    auto same = [&](const Candidate& c) {
      if (c.size == key.size()) {
        id = c.id;
        known = true;
      }
    };
    const auto* k = reinterpret_cast<const unsigned char*>(key.data());
    if (caseSensitive) matchPrefixes<true>(k, key.size(), same);
    else matchPrefixes<false>(k, key.size(), same);
    return known;
  }

  // The table of a list: one of those this thread made last for the same
  // list, else a new one.
  static std::shared_ptr<const KeyTable> of(const std::vector<std::string>& list, bool cs) {
    thread_local std::array<std::shared_ptr<const KeyTable>, 4> recent;
    thread_local std::size_t next = 0;
    for (const auto& t : recent)
      if (t && t->caseSensitive == cs && t->source == list) return t;
    auto made = std::make_shared<const KeyTable>(list, cs);
    recent[next++ % recent.size()] = made;
    return made;
  }
};

// Where the keys of a table begin a word in a text, found in one pass that
// visits only the word starts; a lookup then costs a binary search.
struct CFGScanner::OccurrenceIndex {
  // The index of text for the keys of k, into index: by key id, where its
  // places begin (one more for the end of the last), then the places, by key
  // id and ascending.
  static void build(std::string_view text, const KeyTable& k, std::vector<std::size_t>& index) {
    const auto* t = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t n = text.size();
    thread_local std::vector<std::pair<std::uint32_t, std::size_t>> found;  // key id, place; in text order
    found.clear();
    if (k.caseSensitive) scan<true>(k, t, n, found);
    else scan<false>(k, t, n, found);
    // Grouped by key, each group still in text order: count, place, and
    // shift the group starts back.
    const std::size_t keys = k.keyCount();
    index.assign(keys + 1 + found.size(), 0);
    std::size_t* const first = index.data();
    std::size_t* const places = first + keys + 1;
    for (const auto& f : found) ++first[f.first + 1];
    for (std::size_t id = 1; id <= keys; ++id) first[id] += first[id - 1];
    for (const auto& f : found) places[first[f.first]++] = f.second;
    for (std::size_t id = keys; id > 0; --id) first[id] = first[id - 1];
    first[0] = 0;
  }

  // Each place where a key begins a word: the start, and each place after
  // a boundary byte that is no boundary byte itself (no key begins with
  // one), found eight bytes at a time.
  template <bool CaseSensitive>
  static void scan(const KeyTable& k, const unsigned char* t, std::size_t n,
                   std::vector<std::pair<std::uint32_t, std::size_t>>& found) {
    auto matchAt = [&](std::size_t i) {
      k.matchPrefixes<CaseSensitive>(t + i, n - i, [&](const KeyTable::Candidate& c) { found.emplace_back(c.id, i); });
    };
    if (n > 0) matchAt(0);
    for (std::size_t base = 0; base < n; base += 8) {
      const std::uint64_t boundaries = boundaryBytes(loadWord(t + base, n - base));
      // The last byte's successor is in the next word: it is tried.
      for (std::uint64_t m = boundaries & ~(boundaries >> 8); m != 0; m &= m - 1) {
        const std::size_t i = base + static_cast<std::size_t>(std::countr_zero(m)) / 8 + 1;
        if (i < n) matchAt(i);
      }
    }
  }

  // Whether key is indexed; when it is, at is the first place at or after
  // from where it begins a word.
  static bool wordStart(const KeyTable& k, const std::vector<std::size_t>& index, std::string_view key,
                        std::size_t from, std::size_t& hint, std::size_t& at) {
    std::uint32_t id;
    if (!k.idOf(key, hint, id)) return false;
    const std::size_t* const places = index.data() + k.keyCount() + 1;
    const std::size_t* const begin = places + index[id];
    const std::size_t* const end = places + index[id + 1];
    const std::size_t* p = std::lower_bound(begin, end, from);
    at = p == end ? std::string_view::npos : *p;
    return true;
  }
};

CFGScanner::CFGScanner(std::string_view text, bool caseSensitive) : text_(text), case_sensitive_(caseSensitive) {}

void CFGScanner::indexKeys(const std::vector<std::string>& keys) { indexKeys(KeyTable::of(keys, case_sensitive_)); }

void CFGScanner::indexKeys(std::shared_ptr<const KeyTable> table) {
  OccurrenceIndex::build(text_, *table, index_);
  keys_ = std::move(table);
}

std::shared_ptr<const CFGScanner::KeyTable> CFGScanner::keyTable(
    std::initializer_list<const std::vector<std::string>*> lists, bool caseSensitive) {
  std::vector<std::string_view> names;
  for (const auto* list : lists) names.insert(names.end(), list->begin(), list->end());
  return std::make_shared<const KeyTable>(std::move(names), caseSensitive);
}

namespace {

// Keys are short and so are most sections: find the first byte with memchr
// (ignoring case, its two forms, each kept until passed) and compare eight
// bytes at a time.
template <bool CaseSensitive>
std::size_t search(std::string_view haystack, std::string_view needle, std::size_t from) {
  if (needle.empty() || from > haystack.size() || needle.size() > haystack.size() - from) return std::string_view::npos;
  const auto* const base = reinterpret_cast<const unsigned char*>(haystack.data());
  const auto* const end = base + haystack.size();
  const auto* p = base + from;
  const auto* const last = end - needle.size();  // the last place a match can begin
  const auto* const n = reinterpret_cast<const unsigned char*>(needle.data());
  auto wordOf = [](const unsigned char* at, std::size_t available) {
    const std::uint64_t word = loadWord(at, available);
    return CaseSensitive ? word : foldWord(word);
  };
  const std::size_t headSize = needle.size() < 8 ? needle.size() : 8;
  const std::uint64_t head = wordOf(n, headSize);
  const std::uint64_t mask = headSize == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * headSize)) - 1;
  auto matchesAt = [&](const unsigned char* at) {
    if ((wordOf(at, static_cast<std::size_t>(end - at)) & mask) != head) return false;
    if constexpr (CaseSensitive) return needle.size() <= 8 || std::memcmp(at + 8, n + 8, needle.size() - 8) == 0;
    for (std::size_t w = 8; w < needle.size(); w += 8)
      if (wordOf(at + w, needle.size() - w) != wordOf(n + w, needle.size() - w)) return false;
    return true;
  };
  const auto first = static_cast<unsigned char>(head & 0xff);
  const unsigned char other = !CaseSensitive && first >= 'a' && first <= 'z' ? first - 'a' + 'A' : first;
  auto next = [&](unsigned char c) {
    const void* at = std::memchr(p, c, static_cast<std::size_t>(last - p) + 1);
    return at ? static_cast<const unsigned char*>(at) : last + 1;
  };
  const unsigned char* nextFirst = next(first);
  const unsigned char* nextOther = other == first ? last + 1 : next(other);
  for (;;) {
    if (nextFirst < p) nextFirst = next(first);
    if (other != first && nextOther < p) nextOther = next(other);
    const unsigned char* at = nextFirst < nextOther ? nextFirst : nextOther;
    if (at > last) return std::string_view::npos;
    if (matchesAt(at)) return static_cast<std::size_t>(at - base);
    p = at + 1;
  }
}

}  // namespace

std::size_t CFGScanner::find(std::string_view needle, std::size_t from) const {
  return case_sensitive_ ? search<true>(text_, needle, from) : search<false>(text_, needle, from);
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
  const std::string_view kNode = nodeKeys().front();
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
  pos_ = labelEnd;
  if (labelEnd == labelStart) return false;
  std::int64_t index = 0;
  std::size_t p = labelEnd;
  if (!scanInt64(text_, p, index)) return false;
  pos_ = p;
  if (index < 0) return false;
  std::string label(text_.substr(labelStart, labelEnd - labelStart));
  std::vector<plist::Dictionary::Entry> node;
  node.reserve(3);
  node.emplace_back("_id_", "Node_" + label);
  node.emplace_back("NodeDiskDevice", std::move(label));
  node.emplace_back("NodeRotationIndex", index);
  array.emplace_back(plist::Dictionary::from_distinct_entries(std::move(node)));
  return true;
}

std::size_t CFGScanner::nextWordStart(std::string_view key, std::size_t& from) const {
  // The index knows only the places where a key begins a word; the search
  // passes over the others, and traces that it does.
  std::size_t at;
  if (keys_ && !talmo::logging::tracing_enabled() &&
      OccurrenceIndex::wordStart(*keys_, index_, key, from, key_hint_, at)) {
    if (at != std::string_view::npos) from = at + key.size();
    return at;
  }
  for (;;) {
    at = find(key, from);
    if (at == std::string_view::npos) return at;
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

std::optional<bool> CFGScanner::boolForKey(std::string_view key) const {
  auto word = stringForKey(key);
  if (!word) return std::nullopt;
  if (equalsIgnoringCase(*word, "Yes") || equalsIgnoringCase(*word, "Enabled") || equalsIgnoringCase(*word, "Up"))
    return true;
  if (equalsIgnoringCase(*word, "No") || equalsIgnoringCase(*word, "Disabled") || equalsIgnoringCase(*word, "Down"))
    return false;
  return std::nullopt;
}

bool CFGScanner::readBoolNamed(std::string_view name, plist::Dictionary& intoDict) const {
  auto value = boolForKey(name);
  if (!value) return false;
  intoDict.set(std::string(name), *value);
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
  if (name.compare(0, kVolumePrefix.size(), kVolumePrefix) == 0) name.erase(0, kVolumePrefix.size());
  // Without the extension of a configuration file. A volume name may hold
  // dots ("Media.v2"): nothing else is cut, or the name would be another
  // volume's.
  constexpr std::string_view extension = ".cfg";
  if (name.size() > extension.size() && name.ends_with(extension)) name.erase(name.size() - extension.size());
  volume_name_ = std::move(name);
  return configFileExists();
}

std::optional<TalmoCFGParser> TalmoCFGParser::parserForVolumeNamed(const VolumeName& volumeName) {
  TalmoCFGParser parser;
  parser.volume_name_ = volumeName.str();
  if (!parser.configFileExists()) return std::nullopt;
  return parser;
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

namespace {

// A dictionary being read, as its entries: the keys read are distinct, so
// they are appended without the search for an existing key that
// Dictionary::set makes. Keys are named with the strings of the parser's
// lists (which an index knows by their addresses).
using Entries = std::vector<plist::Dictionary::Entry>;

bool readBool(const CFGScanner& scanner, const std::string& key, Entries& into) {
  auto value = scanner.boolForKey(key);
  if (value) into.emplace_back(key, *value);
  return value.has_value();
}

bool readNumber(const CFGScanner& scanner, const std::string& key, Entries& into) {
  auto value = scanner.numberForKey(key);
  if (value) into.emplace_back(key, std::move(*value));
  return value.has_value();
}

bool readString(const CFGScanner& scanner, const std::string& key, Entries& into) {
  auto value = scanner.stringForKey(key);
  if (value) into.emplace_back(key, std::move(*value));
  return value.has_value();
}

template <typename Read>
void readEach(const CFGScanner& scanner, const std::vector<std::string>& keys, Entries& into, Read read) {
  for (const auto& key : keys) read(scanner, key, into);
}

const plist::Value* entryNamed(const Entries& entries, std::string_view key) {
  for (const auto& e : entries)
    if (e.first == key) return &e.second;
  return nullptr;
}

const std::vector<std::string>& diskTypeKeys() {
  static const std::vector<std::string> keys{"DiskType", "Sectors", "SectorSize"};
  return keys;
}

const std::vector<std::string>& diskKeys() {
  static const std::vector<std::string> keys{"Disk", "Status", "Type"};
  return keys;
}

}  // namespace

// Each section of a kind, from the start of the file, indexed for keys
// (unless none) and read into a record; the records that read keeps, each
// with its "_id_".
template <typename Read>
plist::Array TalmoCFGParser::readSections(CFGScanner& file, std::string_view tag,
                                          const std::shared_ptr<const CFGScanner::KeyTable>& keys, Read read) {
  plist::Array records;
  file.setPosition(0);
  while (auto section = file.nextScannerForTag(tag)) {
    if (keys) section->indexKeys(keys);
    Entries record;
    record.reserve(keys ? keys->keyCount() + 2
                        : 4);  // a value per key, "_id_" and the nodes; a disk's three and "_id_"
    if (!read(*section, record)) continue;
    record.emplace_back("_id_", recordID(tag, entryNamed(record, tag)));
    records.emplace_back(plist::Dictionary::from_distinct_entries(std::move(record)));
  }
  return records;
}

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
  bool ok = true;

  // The global keys count anywhere in the text, and stripe groups have many
  // keys: their lookups are served from indexes, with key tables prepared
  // once. The few keys of a disk or a disk type are found faster by search.
  static const auto globalKeys = CFGScanner::keyTable({&globalBooleans(), &globalNumbers(), &globalStrings()}, true);
  static const auto stripeGroupKeys =
      CFGScanner::keyTable({&stripeBooleans(), &stripeNumbers(), &stripeStrings(), &nodeKeys()}, false);

  CFGScanner file(text, true);
  file.indexKeys(globalKeys);
  Entries globals;
  globals.reserve(16);  // what most files set
  readEach(file, globalBooleans(), globals, readBool);
  readEach(file, globalNumbers(), globals, readNumber);
  readEach(file, globalStrings(), globals, readString);

  // A type without a sector size is dropped quietly; other incomplete types
  // and disks are dropped too, and only the types make the parse fail.
  plist::Array diskTypes = readSections(file, "DiskType", nullptr, [&](const CFGScanner& section, Entries& record) {
    const auto& keys = diskTypeKeys();
    const bool named = readString(section, keys[0], record);
    const bool sectors = readNumber(section, keys[1], record);
    const bool sectorSize = readNumber(section, keys[2], record);
    const bool complete = named && sectors && sectorSize;
    if (!complete && !(named && sectors)) ok = false;
    return complete;
  });
  if (diskTypes.empty()) {
    NError("parse: No disk types for volume %@", volume_name_);
    ok = false;
  }

  plist::Array disks = readSections(file, "Disk", nullptr, [](const CFGScanner& section, Entries& record) {
    const auto& keys = diskKeys();
    const bool named = readString(section, keys[0], record);
    const bool status = readBool(section, keys[1], record);
    return readString(section, keys[2], record) && named && status;
  });
  if (disks.empty()) {
    NError("parse: No disks for volume %@", volume_name_);
    ok = false;
  }

  plist::Array stripeGroups =
      readSections(file, "StripeGroup", stripeGroupKeys, [&](CFGScanner& section, Entries& record) {
        readEach(section, stripeBooleans(), record, readBool);
        readEach(section, stripeNumbers(), record, readNumber);
        readEach(section, stripeStrings(), record, readString);
        plist::Array nodes;
        section.setPosition(0);
        while (section.readNodeIntoArrayNew(nodes)) {
        }
        if (nodes.empty()) {
          NError("parse: No disks in storage pool %@ volume %@", entryNamed(record, "StripeGroup"), volume_name_);
          ok = false;
        }
        record.emplace_back("Nodes", std::move(nodes));
        return true;
      });
  if (stripeGroups.empty()) {
    NError("parse: No stripe groups in volume %@", volume_name_);
    ok = false;
  }

  dictionary_.clear();
  dictionary_.set("_id_", volumeID());
  if (volume_name_) dictionary_.set("Name", *volume_name_);
  dictionary_.set("Globals", plist::Dictionary::from_distinct_entries(std::move(globals)));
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
  error_ = false;
  prints_tabs_ = true;
  std::string out;
  out.reserve(4096);  // the banners alone take a third of that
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
