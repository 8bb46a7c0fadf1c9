// "getLUNRecords": the LUNs this computer sees (the labeling tool's disk
// records, in its order), filtered by label and cut at "maxRecords", each
// marked "isUsed" when a local volume's configuration names its label. Every
// request starts from the first record; "moreRecords" says whether a further
// matching record was waiting.
#pragma once

#include <optional>
#include <string>

#include "keelhub/context.h"
#include "platform/plist/value.h"

namespace talmofss {

// The label filters: false without a "name"; compare ignoring case; an
// empty text matches nothing.
bool nameIsFilter(const plist::Value& disk, const std::string& text);
bool nameStartsWithFilter(const plist::Value& disk, const std::string& text);
bool nameEndsWithFilter(const plist::Value& disk, const std::string& text);
bool nameContainsFilter(const plist::Value& disk, const std::string& text);

// The labels named by the node lines of all local volume configuration
// files, in volume order; none when one of the files does not parse.
std::optional<plist::Array> get_all_used_lun_names();

// The query over given disk records and status (the part after the name
// service was asked).
plist::Value lun_records_reply(const plist::Value& request, const plist::Value& disks, int status,
                               const std::optional<plist::Array>& used);

std::optional<std::string> get_lun_records(const plist::Value& request, plist::Value* reply, keelhub::Context* context);

}  // namespace talmofss
