// Reading pieces of log files for the plug-ins' "tailFile" commands.
//
// Only the log files the plug-ins list may be read: each plug-in registers
// a source of its local log files (absolute paths as the system names them,
// such as "/var/log/syslog"; they resolve under the root), each under the
// name a request gives for it: its own path, or a name every computer
// serves whatever file its log is in (such as "/var/log/system.log" for the
// system log). A request's path is read when it is absolute, has no "." or
// ".." component, equals one of the listed names, and the file listed under
// it, once symbolic links are followed, is a regular file inside that file's
// directory. Anything else is refused with "FILE_NOT_FOUND_ERR" and nothing
// is opened.
//
// "offset" and "amount" (numbers, in bytes of the file):
//   offset >= 0  read from that byte on; an offset past the end (the file
//                was cut or replaced since) reads from the start;
//   offset < 0   read the end of the file: its last `amount` bytes, from
//                the first whole line in them;
//   amount       the most bytes wanted: 0 or less asks for 64 KiB, and
//                more than 1 MiB is cut to 1 MiB.
// The piece ends at its last line break when it has one, so lines are never
// cut in two. On return offset is where the next read should start and
// amount the number of bytes read; calling again with that offset gives
// exactly the lines written since. The contents are UTF-8 text: invalid
// bytes become U+FFFD and control characters other than tab, line feed and
// carriage return become "?".
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "keelhub/context.h"
#include "platform/plist/value.h"

inline constexpr std::int64_t kTailDefaultAmount = std::int64_t{64} * 1024;
inline constexpr std::int64_t kTailMaxAmount = std::int64_t{1024} * 1024;

std::optional<std::string> do_get_tail_contents(const std::string& path, plist::Value* offset, plist::Value* amount,
                                                std::string* contents, keelhub::Context* context,
                                                const plist::Value& request);

namespace keelhub {

// A listed log: the name a request gives and the file read for it. A log
// that is no file (the system journal) comes with a reader of its own,
// which then answers the request in place of file, with offset and amount
// meaning what that reader says.
struct TailFile {
  using Reader =
      std::function<std::optional<std::string>(plist::Value* offset, plist::Value* amount, std::string* contents)>;
  std::string name;
  std::string file;
  Reader read = nullptr;
  // file is a path on the machine itself, not under the root (keelhubd's
  // own log file).
  bool outside_root = false;
};

// A plug-in's local log files, listed while the registration lives.
class TailSource {
 public:
  // Each file under its own path.
  explicit TailSource(std::function<std::vector<std::string>()> files);
  explicit TailSource(std::function<std::vector<TailFile>()> files);
  ~TailSource();
  TailSource(const TailSource&) = delete;
  TailSource& operator=(const TailSource&) = delete;

 private:
  int id_;
};

}  // namespace keelhub
