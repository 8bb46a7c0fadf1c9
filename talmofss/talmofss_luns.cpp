// The LUN records query over the labeling tool's disk records.
#include "talmofss/talmofss_luns.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>

#include "common/TalmoCFGParser.h"
#include "common/talmo_brov_disks.h"
#include "common/talmo_brov_interface.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// Answers a query for disk records in one pass over the list. get_lun_records gathers the inputs,
// which are the records and their status from the file system connection and the labels in use
// from the local configuration files. lun_records_reply then filters, cuts and marks the records
// without any outside call. The four label filters share one lower-case comparison and are picked
// by the request's "patternKey". Nothing is kept between requests.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// The record's label and the text, both in lower case; none when the
// record has no name or the text is empty.
std::optional<std::pair<std::string, std::string>> comparable(const Value& disk, const std::string& text) {
  const std::string* name = disk.get_string("name");
  if (!name || text.empty()) return std::nullopt;
  return std::make_pair(lower(*name), lower(text));
}

using Filter = bool (*)(const Value&, const std::string&);

// An unknown key gives null, which lun_records_reply treats as no filter, so every record passes
// instead of none.
Filter filter_named(const std::string& key) {
  if (key == "nameIs") return nameIsFilter;
  if (key == "nameStartsWith") return nameStartsWithFilter;
  if (key == "nameEndsWith") return nameEndsWithFilter;
  if (key == "nameContains") return nameContainsFilter;
  return nullptr;
}

}  // namespace

bool nameIsFilter(const Value& disk, const std::string& text) {
  auto c = comparable(disk, text);
  return c && c->first == c->second;
}

bool nameStartsWithFilter(const Value& disk, const std::string& text) {
  auto c = comparable(disk, text);
  return c && c->first.starts_with(c->second);
}

bool nameEndsWithFilter(const Value& disk, const std::string& text) {
  auto c = comparable(disk, text);
  return c && c->first.ends_with(c->second);
}

bool nameContainsFilter(const Value& disk, const std::string& text) {
  auto c = comparable(disk, text);
  return c && c->first.find(c->second) != std::string::npos;
}

// A directory that cannot be opened gives an empty list, not none; none is kept for a file that
// does not parse.
std::optional<Array> get_all_used_lun_names() {
  std::vector<std::string> files;
  if (DIR* dir = opendir(platform::system_path(vorn::kConfigDirectory).c_str())) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // ".cfg" alone is too short to count, and "Data.cfg.backup" has the wrong ending.
      if (name.size() > 4 && name.ends_with(".cfg")) files.push_back(name);
    }
    closedir(dir);
  }
  // readdir promises no order, so sorting by file name is what makes the result's order stable.
  std::sort(files.begin(), files.end());
  Array used;
  for (const std::string& file : files) {
    auto parser = TalmoCFGParser::parserForFile(file);
    // One bad file discards the labels already collected, and the reply then marks no record
    // "isUsed".
    if (!parser || !parser->parse()) return std::nullopt;
    for (Value& lun : parser->lunNames()) used.push_back(std::move(lun));
  }
  return used;
}

Value lun_records_reply(const Value& request, const Value& disks, int status, const std::optional<Array>& used) {
  const std::string* text = request.get_string("patternText");
  const std::string* key = request.get_string("patternKey");
  const Value* max = request.get_number("maxRecords");
  // A missing or negative "maxRecords" becomes 0: no records come back, but "moreRecords" is still
  // true when one matched.
  const std::int64_t most = max ? std::max<std::int64_t>(0, max->int_or(0)) : 0;
  const Filter filter = text && key && !text->empty() && !key->empty() ? filter_named(*key) : nullptr;

  Array records;
  bool more = false;
  if (const Array* all = disks.array_if()) {
    for (const Value& disk : *all) {
      // Records flagged "unlabeled" are dropped only while a filter is active; an unfiltered query
      // lists them too.
      if (filter && (plist::truth_of(disk.get("unlabeled")) || !filter(disk, *text))) continue;
      // Tested after the filter, so only a matching record sets "moreRecords". With "maxRecords"
      // 2, three matches give two records and true, two matches give two records and false.
      if (static_cast<std::int64_t>(records.size()) >= most) {
        more = true;
        break;
      }
      const std::string* name = disk.get_string("name");
      // This comparison respects case, unlike the filters.
      const bool in_use = used && name && std::find(used->begin(), used->end(), Value(*name)) != used->end();
      if (in_use && disk.is_dictionary()) {
        Value copy = disk;
        copy.dict_if()->set("isUsed", true);
        records.push_back(std::move(copy));
      } else {
        records.push_back(disk);
      }
    }
  }
  // Must be read before the reply is built, because the first entry there moves the records away.
  const std::uint64_t count = records.size();
  return Dictionary{
      {"recordsArray", std::move(records)},
      {"nbRecords", count},
      {"moreRecords", more},
      {"patternKey", key ? *key : std::string()},
      {"patternText", text ? *text : std::string()},
      {"status", status},
  };
}

std::optional<std::string> get_lun_records(const Value& request, Value* reply, keelhub::Context*) {
  Value disks = Array{};
  // Stays the reply's status when no connection can be made.
  int status = 100005;
  {
    FsConnection connection = FsConnection::local();
    if (connection) status = get_all_disks(connection.get(), &disks);
  }
  std::optional<Array> used = get_all_used_lun_names();
  const Value used_value = used ? Value(*used) : Value(Array{});
  NLog("get_lun_records: luns in storage pools: %@", used_value);
  *reply = lun_records_reply(request, disks, status, used);
  return std::nullopt;
}

namespace {
const Registration<Error(const Value&, Value*, keelhub::Context*)> registered(&Handlers::get_lun_records,
                                                                              get_lun_records);
}  // namespace

}  // namespace talmofss
