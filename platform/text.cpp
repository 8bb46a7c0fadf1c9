// Splitting, trimming and base64.
#include "platform/text.h"

#include <array>

namespace platform {

// Keeps empty pieces, so there is one more piece than separators: a,,b split at the comma gives a,
// an empty piece and b, and empty text gives one empty piece.
std::vector<std::string> split(std::string_view text, char separator) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string_view::npos; start = at + 1)
    pieces.emplace_back(text.substr(start, at - start));
  pieces.emplace_back(text.substr(start));
  return pieces;
}

namespace {

// A fixed set, independent of the locale and defined for negative char values, unlike
// std::isspace.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// A character's position is its 6-bit value; the decoder builds its reverse table from the same
// string.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

template <typename Bytes>
std::string encode(const Bytes& bytes) {
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to uint8_t comes first so that a negative char is not sign-extended over the other
    // bytes. The single byte M (77) gives the values 19 and 16, hence TQ==.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<std::uint8_t>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// The result is a view into the caller's text and is valid only as long as that text.
std::string_view trim(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return trim_end(text);
}

std::string base64_encode(std::string_view bytes) { return encode(bytes); }
std::string base64_encode(const std::vector<std::uint8_t>& bytes) { return encode(bytes); }

std::optional<std::string> base64_decode(std::string_view text, Base64Input mode) {
  static const auto table = [] {
    std::array<int, 256> t{};
    t.fill(-1);
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
    return t;
  }();
  const bool strict = mode == Base64Input::Strict;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t symbols = 0;  // alphabet characters and padding, white space left out
  int padding = 0;
  for (char c : text) {
    // In strict mode white space falls through to the table, where it has no value and is refused.
    if (!strict && is_space(c)) continue;
    ++symbols;
    if (c == '=') {
      ++padding;
      continue;
    }
    int value = table[static_cast<unsigned char>(c)];
    // Once padding has begun, only more padding may follow.
    if (padding > 0 || value < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    // For TQ== the values 19 and 16 make acc 1232 with 12 bits; dropping the low 4 leaves 77, the
    // byte M. Older bits shift out of acc harmlessly, since only the low ones are read.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // This limit holds in both modes, while lenient input may omit the padding altogether: TQ also
  // gives M.
  if (padding > 2) return std::nullopt;
  // Whole groups only, and a lone character in its group carries no byte.
  if (strict && (symbols % 4 != 0 || (symbols - static_cast<std::size_t>(padding)) % 4 == 1)) return std::nullopt;
  return out;
}

}  // namespace platform
