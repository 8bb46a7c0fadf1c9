// The human form of a reply, for a terminal: a dictionary as "key: value"
// lines (nested dictionaries indented), an array of dictionaries (computers,
// volumes, LUNs, ...) as a table whose columns are the keys with plain
// values, other arrays one item a line. Sizes, uptimes, clock rates and
// FSM and mount states under their known keys are shown in units and words. Colour only when asked: bold keys
// and headings, errors in red. A "sharedSecret" is never shown in this form.
#pragma once

#include <string>

#include "platform/plist/value.h"

namespace keelhubctl {

std::string human(const plist::Value& reply, bool colour);

// A table of rows under heads, columns padded to their widest cell.
std::string table(const std::vector<std::string>& heads, const std::vector<std::vector<std::string>>& rows,
                  bool colour);

// A plain value as one line ("" for an empty string, "yes"/"no" for
// booleans); arrays and dictionaries as their element count.
std::string cell(const plist::Value& v);

// 1536 as "1.5 KiB"; 3725 seconds as "1 h 2 min".
std::string bytes_text(double n);
std::string duration_text(double seconds);

}  // namespace keelhubctl
