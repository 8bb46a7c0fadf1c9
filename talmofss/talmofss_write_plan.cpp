/*
 * Works out what a configuration write would change and how it went, by comparing plist values in
 * memory. One part drops label requests that would leave a disk as it is, and another names the
 * files whose contents would differ from a computer's current properties. Computers are matched by
 * address, which pairs the results of a fan-out with the records sent and lets them be judged into
 * one status. The last part reduces a configuration to its settings and hashes a canonical text of
 * them. No state is kept between calls, and returned pointers point into the arguments.
 */
#include "talmofss/talmofss_write_plan.h"

#include <algorithm>
#include <map>

#include "common/ConfigFileDiffAnalysis.h"
#include "common/talmo_statuses.h"
#include "common/vorn_paths.h"
#include "keelhub/digest.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace talmofss {

namespace {

// The first match wins. The result is null when disks is not an array or no entry has an equal
// "_id_", and it points into disks, so it lasts only as long as that value.
const Value* disk_with_id(const Value& disks, const Value& id) {
  if (const Array* list = disks.array_if()) {
    for (const Value& disk : *list) {
      if (const Value* its = disk.get("_id_"); its && *its == id) return &disk;
    }
  }
  return nullptr;
}

// The label a request asks for: "name", else "truncRelabelName".
std::string requested_label(const Value& request) {
  // A "name" that is present but empty still wins, so "truncRelabelName" counts only when there is
  // no "name" string.
  if (const std::string* name = request.get_string("name")) return *name;
  if (const std::string* name = request.get_string("truncRelabelName")) return *name;
  return {};
}

// Lists the record's own "ipAddress" first, then those under "properties" / "hostIPs". An address
// found in both places appears twice, which does not matter to the membership tests made on it.
std::vector<std::string> ips_of(const Value& record) {
  std::vector<std::string> out;
  if (const std::string* address = record.get_string("ipAddress")) out.push_back(*address);
  const Value* properties = record.get("properties");
  if (const Array* interfaces = properties ? properties->get_array("hostIPs") : nullptr) {
    for (const Value& interface : *interfaces) {
      if (const std::string* address = interface.get_string("ipAddress")) out.push_back(*address);
    }
  }
  return out;
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The lines of an FSM list that a computer keeps: those naming its chosen
// address as a whole field.
std::string kept_fsmlist_lines(const std::string& text, const std::string& address) {
  std::string kept;
  std::size_t start = 0;
  // The bound includes text.size() so that a text ending in a newline yields one last empty line,
  // which matches nothing, while a last line without a newline is still read.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    const std::string needle = address + " ";
    for (std::size_t at = line.find(needle); !address.empty() && at != std::string::npos;
         at = line.find(needle, at + 1)) {
      if (at == 0 || line[at - 1] == ' ' || line[at - 1] == '\t') {
        // Leaving the inner loop here copies a line once even if it names the address twice. Each
        // kept line gets a newline, also when the text's last line had none.
        kept += line + "\n";
        break;
      }
    }
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return kept;
}

// The file name of a configuration file entry's path.
std::string file_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A role key missing from sent means no change, but one that current lacks counts as a change. In
// a sent "hostInterface" absence counts too: leaving out a "name" that current has is a change.
bool role_changes(const Value& sent, const Value& current) {
  for (const char* key : {"role", "failoverPriority"}) {
    const Value* given = sent.get(key);
    if (!given) continue;
    const Value* now = current.get(key);
    if (!now || !diff_values_equal(*given, *now)) return true;
  }
  if (const Value* chosen = sent.get("hostInterface"); chosen && chosen->is_dictionary()) {
    const Value* now = current.get("hostInterface");
    for (const char* key : {"name", "ipAddress"}) {
      const Value* given = chosen->get(key);
      const Value* had = now ? now->get(key) : nullptr;
      // The first test returns when just one side has the key, so had is set wherever *had is
      // read.
      if ((given == nullptr) != (had == nullptr) || (given && *given != *had)) return true;
    }
  }
  return false;
}

// A dictionary file is replaced when its contents differ, removed when an
// empty dictionary is stored over an existing one.
bool dictionary_file_changes(const Value& sent, const Value* current) {
  // The caller must have checked that sent is a dictionary, since its pointer is used without a
  // test. A current value that is missing, empty or no dictionary counts as no file, so an empty
  // sent one then changes nothing.
  const Dictionary* now = current ? current->dict_if() : nullptr;
  if (!now || now->empty()) return !sent.dict_if()->empty();
  return !diff_values_equal(sent, *current);
}

// A type-tagged text of a value with its dictionary keys sorted, so that
// equal settings give equal texts whatever their order.
void canonical_text(const Value& v, std::string& out) {
  // Lengths before keys and strings keep neighbouring items from running together, and the tags
  // keep types apart: {"name": "ab"} becomes {4:names2:ab}, while the string "1" gives s1:1 and a
  // signed 1 gives i1. Array order is kept and so affects the text.
  if (const Dictionary* d = v.dict_if()) {
    std::map<std::string, const Value*> sorted;
    for (const auto& [key, value] : *d) sorted[key] = &value;
    out += "{";
    for (const auto& [key, value] : sorted) {
      out += std::to_string(key.size()) + ":" + key;
      canonical_text(*value, out);
    }
    out += "}";
  } else if (const Array* a = v.array_if()) {
    out += "[";
    for (const Value& item : *a) canonical_text(item, out);
    out += "]";
  } else if (const std::string* s = v.string_if()) {
    out += "s" + std::to_string(s->size()) + ":" + *s;
  } else if (v.is_bool()) {
    out += v.truth() ? "t" : "f";
  } else if (v.is_integer()) {
    out += v.is_unsigned() ? "u" + std::to_string(v.as_uint64().value_or(0)) : "i" + std::to_string(v.int_or(0));
  } else if (v.is_real()) {
    out += "r" + std::to_string(v.as_double().value_or(0));
  } else {
    out += "n" + v.describe();
  }
}

}  // namespace

// Drops a request only when its disk is found and the label would stay as it is. A request for an
// unknown disk, or one with a non-empty "oldName", is passed on, and the order is kept.
Array label_requests_to_apply(const Array& requests, const Value& disks) {
  Array out;
  for (const Value& request : requests) {
    const Value* id = request.get("_id_");
    const Value* disk = id ? disk_with_id(disks, *id) : nullptr;
    const bool removes = request.get_string("oldName") && !request.get_string("oldName")->empty();
    if (disk && !removes) {
      const std::string label = requested_label(request);
      const std::string now = disk->string_at("name");
      const Value* size = request.get("size");
      const Value* disk_size = disk->get("size");
      // A request without a size agrees with any disk, but a requested size that the disk does not
      // report counts as different.
      const bool same_size = !size || (disk_size && diff_values_equal(*size, *disk_size));
      // An unlabelled disk asked for an empty label is skipped whatever the size. With equal
      // non-empty labels, a different size or the mere presence of "truncRelabelName" keeps the
      // request.
      if ((label.empty() && now.empty()) || (label == now && same_size && !request.get("truncRelabelName"))) continue;
    }
    out.push_back(request);
  }
  return out;
}

// The empty address is ruled out first, otherwise it would match a record whose "ipAddress" is an
// empty string.
bool record_names_address(const Value& record, const std::string& address) {
  return !address.empty() && contains(ips_of(record), address);
}

bool record_is_local(const Value& record, const std::vector<std::string>& local_addresses) {
  return std::any_of(local_addresses.begin(), local_addresses.end(),
                     [&](const std::string& address) { return record_names_address(record, address); });
}

const Value* result_for(const Value& sent, const Array& results) {
  for (const Value& result : results) {
    const std::string* address = result.get_string("ipAddress");
    if (address && (record_names_address(sent, *address) || record_names_address(result, sent.string_at("ipAddress"))))
      return &result;
  }
  return nullptr;
}

// A null results means that the sending failed as a whole, so every computer is reported as not
// contacted. One entry per sent computer is appended to write_results when it is given.
int judge_write_results(const Array& sent, const Array* results, Array* write_results) {
  int first_status = kStatusSuccess;
  bool failed = false;
  for (const Value& computer : sent) {
    Dictionary entry{{"ipAddress", Value(computer.string_at("ipAddress"))}};
    const Value* result = results ? result_for(computer, *results) : nullptr;
    std::string reason;
    if (!results) {
      reason = "not contacted: the properties could not be sent";
    } else if (!result) {
      reason = "not contacted: not a computer of this SAN";
    } else {
      const Value* status = result->get_number("status");
      if (status) entry.set("status", *status);
      const std::string* error = result->get_string("error");
      const std::string* session = result->get_string("sessionStatus");
      if (error) entry.set("error", Value(*error));
      if (session) entry.set("sessionStatus", Value(*session));
      // An error text comes before the status, and the status beside it does not become the return
      // value. With an error and status 5 from one computer and a bare status 7 from the next, 7
      // is returned.
      if (error && !error->empty()) {
        reason = *error;
      } else if (status && status->int_or(-1) != 0) {
        reason = "status " + std::to_string(status->int_or(-1));
        if (first_status == kStatusSuccess) first_status = static_cast<int>(status->int_or(-1));
      } else if (!status && session && !session->empty()) {
        reason = *session;
      } else if (!status) {
        const bool had_credentials = computer.get_string("userName") || computer.get_string("sessionID");
        reason = had_credentials ? "no reply" : "not contacted: no credentials";
      }
    }
    if (!reason.empty()) {
      entry.set("reason", Value(reason));
      failed = true;
    }
    if (write_results) write_results->emplace_back(std::move(entry));
  }
  // The first bare non-zero status, in the order sent, is the answer. Failures known only by a
  // text or by silence give the general status.
  if (first_status != kStatusSuccess) return first_status;
  return failed ? kStatusPropertiesNotSent : kStatusSuccess;
}

std::vector<std::string> files_that_change(const Value& sent, const Value& current) {
  std::vector<std::string> files;
  if (const Array* entries = sent.get_array("configurationFiles")) {
    const Array* had = current.get_array("configurationFiles");
    for (const Value& entry : *entries) {
      const std::string path = entry.string_at("path");
      if (path.empty()) continue;
      const Value* old = nullptr;
      if (had) {
        for (const Value& h : *had) {
          // There is no break, so the last current entry of that file name is the one compared.
          // Directories are ignored on both sides.
          if (file_name_of(h.string_at("path")) == file_name_of(path)) old = &h;
        }
      }
      const std::string contents = entry.string_at("contents");
      // Empty contents ask for removal, which changes something only if the file is there now.
      // Other contents count when the file is new or differs.
      if (contents.empty() ? old != nullptr : (!old || old->string_at("contents") != contents)) {
        files.push_back(file_name_of(path));
      }
    }
  }
  if (const std::string* text = sent.get_string("fsnameserversContents");
      text && *text != current.string_at("fsnameserversContents")) {
    files.emplace_back("fsnameservers");
  }
  if (const std::string* text = sent.get_string("fsmlistContents")) {
    const Value* chosen = sent.get("hostInterface");
    const std::string address = chosen ? chosen->string_at("ipAddress") : std::string();
    // Compares what this computer would store, not the whole list, so a change to lines about
    // other addresses does not list the file. Without a sent "hostInterface" nothing is kept.
    const std::string kept = text->empty() || !chosen ? std::string() : kept_fsmlist_lines(*text, address);
    const std::string now = current.string_at("fsmlistContents");
    // An empty list removes the file; otherwise the kept lines replace it.
    if (text->empty() ? !now.empty() : kept != now) files.emplace_back("fsmlist");
  }
  if (role_changes(sent, current)) files.emplace_back("role.plist");
  if (const Value* info = sent.get("sanInfoDictionary"); info && info->is_dictionary()) {
    if (dictionary_file_changes(*info, current.get("sanInfoDictionary"))) files.emplace_back("saninfo.plist");
  }
  if (const Value* notes = sent.get("notificationsDictionary"); notes && notes->is_dictionary()) {
    if (dictionary_file_changes(*notes, current.get("notificationsDictionary")))
      files.emplace_back("notifications.plist");
  }
  if (const std::string* secret = sent.get_string("sharedSecret");
      secret && *secret != current.string_at("sharedSecret")) {
    files.emplace_back(".auth_secret");
  }
  return files;
}

// Missing "Volumes", "Disks" or "Computers" count as empty ones, so both forms give the same
// version. Reordering volumes or disks gives another version, since arrays keep their order.
std::string settings_version(const Value& configuration) {
  Dictionary versioned;
  for (const char* key : {"SANInfo", "Notifications"}) {
    if (const Value* v = configuration.get(key)) versioned.set(key, *v);
  }
  Array volumes;
  if (const Array* list = configuration.get_array("Volumes")) {
    for (Value volume : *list) {
      // The progress of a growth is not a setting.
      if (Dictionary* d = volume.dict_if()) d->erase("updateProgressionStatus");
      volumes.push_back(std::move(volume));
    }
  }
  versioned.set("Volumes", Value(std::move(volumes)));
  Array labels;
  if (const Array* disks = configuration.get_array("Disks")) {
    for (const Value& disk : *disks) {
      // Only the identity and label of a disk enter the version, so a changed size or other detail
      // leaves it the same.
      labels.emplace_back(Dictionary{{"_id_", Value(disk.string_at("_id_"))}, {"name", Value(disk.string_at("name"))}});
    }
  }
  versioned.set("Disks", Value(std::move(labels)));
  std::map<std::string, Value> computers;
  if (const Array* records = configuration.get_array("Computers")) {
    for (const Value& record : *records) {
      Dictionary kept;
      if (const Value* properties = record.get("properties")) {
        for (const char* key : {"role", "failoverPriority", "hostInterface"}) {
          if (const Value* v = properties->get(key)) kept.set(key, *v);
        }
      }
      // Keyed by address, so the order of the records does not matter, and a later record with the
      // same address replaces an earlier one. A computer without properties still enters with an
      // empty dictionary, so adding it changes the version.
      computers[record.string_at("ipAddress")] = Value(std::move(kept));
    }
  }
  Dictionary by_address;
  for (auto& [address, kept] : computers) by_address.set(address, std::move(kept));
  versioned.set("Computers", Value(std::move(by_address)));
  std::string text;
  canonical_text(Value(std::move(versioned)), text);
  return keelhub::sha256_hex(text);
}

}  // namespace talmofss
