// get_unlabeled_disks, get_labeled_disks, get_all_disks and update_kzlabels.
#include "common/talmo_brov_disks.h"

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <string>
#include <vector>

#include "common/talmo_brov_interface.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

const std::string kLabelTool = std::string(vorn::kToolDirectory) + "kzlabel";
const std::string kLabelFile = std::string(vorn::kConfigDirectory) + "kzlabels";
// Used both as the threshold and as the count written: without allowLargeLUN, a disk of this many
// sectors or more is labeled with exactly this count.
constexpr std::int64_t kSectorCap = 4294965247;  // 0xFFFFF7FF
constexpr int kLabelTries = 20;

// A fixed-width field of a disk entry as text, cut at its width.
std::string field_text(const char* field, std::size_t width) { return std::string(field, ::strnlen(field, width)); }

std::int64_t number_of(const Value* v) { return v ? v->int_or(0) : 0; }

}  // namespace

namespace talmo {

// Puts an "r" before a last path component that starts with "disk": "/dev/disk2" becomes
// "/dev/rdisk2" and "disk2" becomes "rdisk2". Other paths come back unchanged, including
// "/dev/rdisk2", so applying it twice does no harm.
std::string raw_device_path(const std::string& block_device) {
  std::size_t slash = block_device.rfind('/');
  std::size_t last = slash == std::string::npos ? 0 : slash + 1;
  if (block_device.compare(last, 4, "disk") != 0) return block_device;
  return block_device.substr(0, last) + "r" + block_device.substr(last);
}

// Builds "label path" or "label path count" with a closing newline, and reports through
// which_case, which must not be null, the rule that applied. A disk named San1 at /dev/disk2,
// below the cap and with truncSectorCount 1000, gives "San1 /dev/rdisk2 1000" as case 3; with no
// count it gives "San1 /dev/rdisk2" as case 4.
std::string label_file_line(const Value& record, int* which_case) {
  const std::string label = record.get("name") ? record.get("name")->describe() : std::string("(null)");
  const std::string path = raw_device_path(record.get("blkDevName") ? record.get("blkDevName")->string_or() : "");
  const std::int64_t size = number_of(record.get("size"));
  const std::int64_t trunc = number_of(record.get("truncSectorCount"));
  const bool allow_large = truth_of(record.get("allowLargeLUN"));
  auto with_count = [&](std::int64_t n) { return label + " " + path + " " + std::to_string(n) + "\n"; };
  const std::string without_count = label + " " + path + "\n";
  // Large LUNs are allowed here, so the cap is never applied: a positive truncSectorCount is
  // written as given, and otherwise no count is written.
  if (allow_large) {
    *which_case = trunc > 0 ? 5 : 1;
    return trunc > 0 ? with_count(trunc) : without_count;
  }
  // The cap takes precedence over truncSectorCount: any size from 4294965247 up gets that count,
  // whatever was requested.
  if (size >= kSectorCap) {
    *which_case = 2;
    return with_count(kSectorCap);
  }
  *which_case = trunc > 0 ? 3 : 4;
  return trunc > 0 ? with_count(trunc) : without_count;
}

}  // namespace talmo

int get_unlabeled_disks(Value* disks) {
  // update_kzlabels already holds a TQAdminLock when it gets here through get_all_disks, so this
  // relies on the lock allowing nesting on one thread.
  TQAdminLock lock("get_unlabeled_disks");
  NLog("get_unlabeled_disks: Enter");
  std::string output;
  std::string error;
  int status = launch_task(platform::system_path(kLabelTool), {"-x"}, &output, &error);
  if (status != 0) {
    NError("get_unlabled_disks: launch_task failed with error %d", status);
    NError("get_unlabeled_disks: Exit on error");
    return status;
  }
  // Exit status 0 with no output is treated as a failure. On both error returns *disks is left
  // untouched.
  if (output.empty()) {
    NError("get_unlabled_disks: No output from kzlabel");
    return -1;
  }
  Array records;
  auto listing = plist::parse_xml(output);
  // Output that does not parse to a dictionary gives an empty list and still returns 0.
  if (listing && listing->is_dictionary()) {
    for (const auto& [device, entry] : *listing->dict_if()) {
      if (!entry.is_dictionary()) continue;
      // The tool lists labeled disks too. A missing Label is what marks a disk as unlabeled; its
      // name then becomes an empty string.
      const Value* label = entry.get("Label");
      Dictionary record;
      record.set("name", label ? *label : Value(""));
      // get_labeled_disks builds the id in the same way, "Disk_" plus the device, and label
      // requests are matched against it.
      record.set("_id_", Value("Disk_" + device));
      record.set("blkDevName", Value(device));
      // Copies a key only when the entry has it, so a record may lack any of these fields and
      // readers must check.
      auto copy = [&](const char* from, const char* to) {
        if (const Value* v = entry.get(from)) record.set(to, *v);
      };
      copy("Host", "hostNum");
      copy("LUN", "lunID");
      copy("Sectors", "size");
      record.set("sectorSize", Value(512));
      copy("InquiryString", "inquiryString");
      // The key is set on every record, false for a labeled disk. label_file_text tests for its
      // presence, not its value.
      record.set("unlabeled", Value(label == nullptr));
      copy("SerialNumber", "serialNumber");
      copy("MaxSectors", "maxSectors");
      NLog("get_unlabeled_disks: Found disk at %@", device);
      records.emplace_back(std::move(record));
    }
  }
  *disks = Value(std::move(records));
  NLog("get_unlabeled_disks: Exit");
  return 0;
}

Value get_kzlabel_cache() {
  // Starts as an empty array because a failed listing leaves it alone; the status is dropped, so
  // callers cannot tell a failure from having no disks.
  Value disks(Array{});
  get_unlabeled_disks(&disks);
  return disks;
}

int get_all_disks(int connection, Value* disks) {
  NLog("%s: Refreshing disk list", "get_all_disks");
  // The connection is only checked for being negative; the list itself comes from kzlabel, not
  // from the connection.
  if (connection < 0) {
    NError("get_all_disks: called with illegal tqfsConnection (%d)", connection);
    return kStatusNoNameService;
  }
  *disks = get_kzlabel_cache();
  return 0;
}

int get_labeled_disks(int connection, Value* disks) {
  TQAdminLock lock("get_labeled_disks");
  NLog("get_labeled_disks: Enter");
  // A failed refresh is logged but does not stop the listing, which goes on with whatever the name
  // service has.
  if (int refresh = TQAdmin_NSRefreshDisks(connection); refresh != 0) log_tqfs_error(refresh, "get_labeled_disks");
  Array records;
  int result = 0;
  // Walks the indexes until the call returns 6, which is taken as the end of the list and turned
  // into success. Any other nonzero result stops the loop as an error.
  for (int index = 0;; ++index) {
    TQAdminDiskRecord entry{};
    char error_text[1024] = {};
    result = TQAdmin_NSGetDisk(connection, index, &entry, error_text);
    if (result == 6) {
      result = 0;
      break;
    }
    if (result != 0) break;
    // The fields have a fixed width, so their text is cut at the field size in case no terminator
    // is present.
    const std::string label = field_text(entry.labelName, sizeof entry.labelName);
    const std::string device = field_text(entry.deviceName, sizeof entry.deviceName);
    if (label == "Untitled") {
      NLog("get_labeled_disks: Skipping Pellworth preformatted 'Untitled' volume at %s", device);
      continue;
    }
    records.emplace_back(Dictionary{
        {"_id_", Value("Disk_" + device)},
        {"name", Value(label)},
        {"blkDevName", Value(device)},
        {"inquiryString", Value(field_text(entry.inquiryString, sizeof entry.inquiryString))},
        {"serialNumber", Value(field_text(entry.serialNumber, sizeof entry.serialNumber))},
        {"size", Value(entry.size)},
        {"sectorSize", Value(entry.sectorSize)},
        {"lunID", Value(entry.lunId)},
        {"pathState", Value(entry.pathState)},
    });
  }
  *disks = Value(std::move(records));
  if (result != 0) {
    NError("get_labeled_disks: Error %d iterating over list", result);
    log_tqfs_error(result, "get_labeled_disks");
    NError("get_labeled_disks: Exit on error");
    return kStatusDiskListIncomplete;
  }
  NLog("get_labeled_disks: Exit");
  return 0;
}

namespace {

// A request is used only with a string _id_ and a string name or
// truncRelabelName; others are skipped without a message.
const Dictionary* usable_request(const Value& request) {
  // The checks here are what allow new_label, apply_request and refused_requests to dereference
  // the id and label strings without testing them again.
  const Dictionary* r = request.dict_if();
  if (r == nullptr) return nullptr;
  const Value* id = r->find("_id_");
  const Value* name = r->find("name");
  const Value* trunc_name = r->find("truncRelabelName");
  if (id == nullptr || !id->is_string()) return nullptr;
  if (!(name && name->is_string()) && !(trunc_name && trunc_name->is_string())) return nullptr;
  return r;
}

// The new label of a usable request: name, else truncRelabelName.
std::string new_label(const Dictionary& request) {
  const Value* name = request.find("name");
  // An empty name is still a string and wins: name "" with truncRelabelName "San2" gives "", which
  // together with an oldName means unlabel.
  return name && name->is_string() ? *name->string_if() : *request.find("truncRelabelName")->string_if();
}

// Marks the working records for one usable label request.
void apply_request(const Dictionary& request, Array& records, std::vector<std::string>& removals) {
  const std::string id = *request.find("_id_")->string_if();
  const std::string label = new_label(request);
  const bool allow_large = truth_of(request.find("AllowsLargerLUNCapactity"));
  const Value* old_name = request.find("oldName");
  // Removing a label takes both a string oldName and an empty new label; everything else goes on
  // to the labeling part below.
  if (old_name && old_name->is_string() && label.empty()) {
    NLog("%s: Noting that LUN '%@' (disk id %@) needs to be unlabeled", "update_kzlabels", *old_name, id);
    // Recorded before the search, so the old label is removed even if no working record carries
    // this id.
    removals.push_back(*old_name->string_if());
    NLog("%s: Looking for disk %@ so we can unlabel it", "update_kzlabels", "(" + id + ")");
    for (Value& record : records) {
      if (record.get("_id_") == nullptr || *record.get("_id_") != Value(id)) continue;
      // The empty name makes labels_seen skip this disk, and the unlabeled key keeps it out of the
      // label file.
      record.dict_if()->set("name", Value(""));
      record.dict_if()->set("unlabeled", Value(true));
      NLog("%s: Found.  Ignoring LUN to prevent it from being relabeled", "update_kzlabels");
    }
    return;
  }
  NLog("update_kzlabels: Looking for disk %@ so we can label it to '%@'", "(" + id + ")", label);
  for (Value& record : records) {
    if (record.get("_id_") == nullptr || *record.get("_id_") != Value(id)) continue;
    Dictionary& d = *record.dict_if();
    d.set("name", Value(label));
    d.set("allowLargeLUN", Value(allow_large));
    // The request's size becomes truncSectorCount, while the record's own size stays the disk's
    // real one, which label_file_line compares with the cap.
    if (const Value* size = request.find("size")) {
      NLog("update_kzlabels: DEBUG: extracted %@ as the size to be truncated to", *size);
      d.set("truncSectorCount", *size);
    }
    // Erasing the key is what gets the disk into the label file; setting it to false would not be
    // enough.
    d.erase("unlabeled");
    NLog("update_kzlabels: Found.  Prepping disk %@ to be labeled to '%@'", d.find("blkDevName"), label);
  }
}

std::string label_file_text(const Array& records) {
  std::string text;
  for (const Value& record : records) {
    // Only the presence of the key counts. Since get_unlabeled_disks sets it on every record, the
    // file holds just the disks that apply_request labeled in this call.
    if (record.get("unlabeled") != nullptr) {
      NLog("update_kzlabels: Not writing disk %@ to label file, it has no label", record.get("blkDevName"));
      continue;
    }
    const std::string device = record.get("blkDevName") ? record.get("blkDevName")->string_or() : "";
    if (talmo::raw_device_path(device) != device)
      NLog("update_kzlabels: Changed disk to %@", talmo::raw_device_path(device));
    NLog("update_kzlabels: %@", record);
    int which = 0;
    std::string line = talmo::label_file_line(record, &which);
    // Drops the closing newline, which label_file_line always adds, for the log only.
    std::string shown = line.substr(0, line.size() - 1);
    NLog("update_kzlabels: %d. Added '%@' to kzlabels file", which, shown);
    text += line;
  }
  return text;
}

// One try of the wait: every labeled working record is listed by name.
bool labels_seen(int connection, const Array& records, int attempt, int* list_status) {
  NLog("update_kzlabels: Try %d... looking for disks", attempt);
  Value listed;
  *list_status = get_labeled_disks(connection, &listed);
  if (*list_status != 0) {
    log_tqfs_error(*list_status, "update_kzlabels");
    NError("update_kzlabels: Could not search disks on try %d", attempt);
    return false;
  }
  // Covers every working record with a name, including disks that were labeled before and not
  // requested now. The first name not listed ends this try.
  for (const Value& record : records) {
    const std::string name = record.get("name") ? record.get("name")->string_or() : "";
    if (name.empty()) {
      NLog("update_kzlabels: Skipping check for disk %@, it's unlabeled", record.get("blkDevName"));
      continue;
    }
    NLog("update_kzlabels: Looking for disk %@ on try %d", name, attempt);
    bool found = false;
    for (const Value& disk : *listed.array_if())
      if (disk.get("name") && disk.get("name")->string_or() == name) found = true;
    if (!found) {
      NLog("update_kzlabels: Could not find disk %@ on try %d", name, attempt);
      return false;
    }
    NLog("update_kzlabels: Found disk %@, on try %d", name, attempt);
  }
  return true;
}

// A label goes into the label file as one word of a line and, as an old
// name, onto kzlabel's command line: a blank, a line break or another control
// character would write other lines, a leading '-' would read as an option.
bool usable_label(const std::string& label) {
  if (label.empty() || label.front() == '-') return false;
  return std::none_of(label.begin(), label.end(), [](char c) {
    // Without the cast, bytes from 0x80 up could be negative and count as control characters. With
    // it, UTF-8 labels pass, while "San 1" is refused for its blank.
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7f;
  });
}

// The text with control characters shown as '?', for a log line.
std::string printable(std::string text) {
  for (char& c : text) {
    // A blank is kept here, unlike in usable_label, because it cannot break a log line.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

// The status refusing the first request whose label cannot be used, or 0.
int refused_requests(const Array& requests) {
  // Makes the same choice between unlabeling and labeling as apply_request, and must stay in step
  // with it. The status matches the step that would have run: kStatusLabelsNotSeen for an unlabel,
  // kStatusLabelToolFailed for a label.
  for (const Value& request : requests) {
    const Dictionary* r = usable_request(request);
    if (r == nullptr) continue;
    const Value* id = r->find("_id_");
    const std::string label = new_label(*r);
    const Value* old_name = r->find("oldName");
    if (old_name && old_name->is_string() && label.empty()) {
      if (usable_label(*old_name->string_if())) continue;
      NError("%s: Refusing to unlabel '%@' (disk id %@): not a label", "update_kzlabels",
             printable(*old_name->string_if()), printable(*id->string_if()));
      return kStatusLabelsNotSeen;
    }
    if (usable_label(label)) continue;
    NError("%s: Refusing label '%@' for disk id %@: blank, control character or leading '-'", "update_kzlabels",
           printable(label), printable(*id->string_if()));
    return kStatusLabelToolFailed;
  }
  return 0;
}

}  // namespace

int update_kzlabels(const Value& requests, bool* labels_written) {
  // Turns true only after kzlabel -f has succeeded, so it can be true although the function
  // returns kStatusLabelsNotSeen because the wait ran out. The pointer may be null.
  if (labels_written) *labels_written = false;
  // Every label is checked before anything is removed or written.
  if (const Array* list = requests.array_if()) {
    if (int refused = refused_requests(*list)) return refused;
  }
  TQAdminLock lock("update_kzlabels");
  // Declared after the lock, so the connection is closed before it is released.
  const FsConnection fs = FsConnection::local();
  if (!fs) return kStatusNoNameService;
  const int connection = fs.get();

  Value disks;
  get_all_disks(connection, &disks);
  // A copy to work on: apply_request marks it, label_file_text writes from it and labels_seen
  // checks against it.
  Array records = disks.array_if() ? *disks.array_if() : Array{};

  std::vector<std::string> removals;
  if (const Array* list = requests.array_if()) {
    for (const Value& request : *list) {
      if (const Dictionary* r = usable_request(request)) apply_request(*r, records, removals);
    }
  }

  const std::string text = label_file_text(records);
  const std::string tool = platform::system_path(kLabelTool);
  // Removals come before any labeling. The first failure returns before the label file is written,
  // but labels already removed stay removed.
  for (const std::string& old_label : removals) {
    NLog("%s: Attempting to unlabel LUN %@", "update_kzlabels", old_label);
    std::string output;
    std::string error;
    int status = launch_task(tool, {"-f", "-u", old_label}, &output, &error);
    if (status != 0) {
      NError("%s: Unlabeling %@ had an error (Status %d, output %@).", "update_kzlabels", old_label, status, output);
      return kStatusLabelsNotSeen;
    }
    NLog("%s: Unlabeling %@ appeared to succeed", "update_kzlabels", old_label);
  }

  // Empty when the call only removed labels or matched no disk; kzlabel -f is then skipped, while
  // the signal and the wait below still run.
  if (!text.empty()) {
    const std::string label_file = platform::system_path(kLabelFile);
    NLog("update_kzlabels: Writing %@ to %@", text, kLabelFile);
    platform::replace_file_atomically(label_file, text, 022);
    NLog("update_kzlabels: Calling '%@ -f %@' (exact args: %@)", kLabelTool, kLabelFile,
         Value(Array{Value("-f"), Value(label_file)}));
    std::string output;
    std::string error;
    int status = launch_task(tool, {"-f", label_file}, &output, &error);
    NLog("update_kzlabels: kzlabel output (%@), error (%@)", output, error);
    if (status != 0) {
      NError("update_kzlabels: kzlabel -f had an error.");
      return kStatusLabelToolFailed;
    }
    if (labels_written) *labels_written = true;
  }

  sigusr1_fsmpm();

  bool found = false;
  int list_status = 0;
  int tries = 0;
  // Pauses between tries but not before the first, so 20 tries sleep for at most 19 seconds in
  // total.
  for (int attempt = 0; attempt < kLabelTries && !found; ++attempt) {
    if (attempt > 0) platform::clock().sleep_for(std::chrono::seconds(1));
    ++tries;
    found = labels_seen(connection, records, attempt, &list_status);
  }
  NLog("update_kzlabels: Done looking... %@, %d, %d", found ? "Found disks" : "COULD NOT FIND DISKS!", list_status,
       tries);
  // A listing error in the last try is only logged through list_status; the caller gets
  // kStatusLabelsNotSeen either way.
  return found ? 0 : kStatusLabelsNotSeen;
}
