// The system journal as a log that "tailFile" reads, on computers where
// journald keeps the system log (no syslog file), through libsystemd's
// sd-journal.
//
// "offset" is a position in the journal: the time of an entry in
// microseconds since 1970 (its realtime stamp). offset >= 0 reads the
// entries from that time on; offset < 0 reads the newest entries, as many
// whole lines as fit in amount bytes. amount (bytes of text) is as for
// files: 0 or less asks for 64 KiB, more than 1 MiB is cut to 1 MiB. On
// return offset is just after the last entry read (read again from there
// for the entries written since) and amount the bytes of text. Each entry
// is one line, "Jan 04 15:59:45 host identifier[pid]: message", in local
// time; line breaks inside a message become spaces.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/plist/value.h"

namespace talmofss {

// Whether journald runs on this computer (its socket exists).
bool journal_available();

// One piece of the journal (see above); "FILE_NOT_FOUND_ERR" when the
// journal cannot be opened. With any_of ("FIELD=value" each), only the
// entries that match one of them.
std::optional<std::string> tail_journal(plist::Value* offset, plist::Value* amount, std::string* contents,
                                        const std::vector<std::string>& any_of = {});

// The matches of keelhubd's own lines: those it logs (under its program
// name) and its unit's output.
std::vector<std::string> keelhubd_journal_matches();

// The line of one entry.
std::string journal_line(std::uint64_t realtime_usec, const std::string& host, const std::string& identifier,
                         const std::string& pid, const std::string& message);

}  // namespace talmofss
