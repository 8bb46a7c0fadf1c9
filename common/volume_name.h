// A volume name that has been checked. Names come from requests, from peers
// and from the files of the configuration directory, and each becomes part
// of paths ("<name>.cfg", the updater's status file, the data directory) and
// of the file system tools' argument lists. VolumeName can only be made by
// the check, so every function that takes one is handed a usable name; a
// name is checked once, where it enters, and travels as this type.
#pragma once

#include <compare>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

class VolumeName {
 public:
  // The longest name whose derived file names all fit a directory entry
  // ("kzupdatefs_status_<name>.plist" is the longest).
  static constexpr std::size_t kMaxLength = 255 - 24;

  // The name when it may be part of a path or a tool's argument list: not
  // empty, no "/" or NUL, no leading "." (so neither "." nor ".."), no
  // leading "-" (a tool would take it for an option) and not longer than
  // kMaxLength. Dots elsewhere are kept ("Media.v2").
  static std::optional<VolumeName> from(std::string_view text) {
    if (text.empty() || text.size() > kMaxLength || text.front() == '.' || text.front() == '-' ||
        text.find('/') != std::string_view::npos || text.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    return VolumeName(std::string(text));
  }
  // from, with the error line "<fn>(<text>): Refusing a volume name that
  // cannot name a file" when the check fails.
  static std::optional<VolumeName> checked(const char* fn, std::string_view text);

  const std::string& str() const { return name_; }
  // Read as text wherever a string is wanted (log lines, lookups, queries);
  // the other way round only through the check.
  operator const std::string&() const { return name_; }

  friend bool operator==(const VolumeName&, const VolumeName&) = default;
  friend auto operator<=>(const VolumeName&, const VolumeName&) = default;

 private:
  explicit VolumeName(std::string name) : name_(std::move(name)) {}
  std::string name_;
};
