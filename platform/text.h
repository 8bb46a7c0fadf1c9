// Small text helpers shared by the whole tree: splitting, trimming and
// base64 (RFC 4648, standard alphabet, padded).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The pieces between separators: n separators give n + 1 pieces, so the
// empty text gives one empty piece and a trailing separator an empty last one.
std::vector<std::string> split(std::string_view text, char separator);

// The text without leading and trailing white space (blank, tab, newline,
// carriage return, vertical tab, form feed).
std::string_view trim(std::string_view text);
// The same with white space removed at the end only.
std::string_view trim_end(std::string_view text);

std::string base64_encode(std::string_view bytes);
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// How strict base64_decode is about its input.
enum class Base64Input {
  // Whole groups of four, padding only at the end: headers and tokens.
  Strict,
  // White space anywhere is skipped and missing padding is accepted:
  // property-list <data> as other writers wrap it.
  Lenient,
};

// The bytes of a base64 text; none when a character is outside the alphabet,
// padding stands anywhere but the end or is longer than two, or (strict) the
// text is not whole groups of four.
std::optional<std::string> base64_decode(std::string_view text, Base64Input mode = Base64Input::Strict);

}  // namespace platform
