// LUN discovery and labels: the LUNs this computer sees, from the labeling
// tool and from the file system's name service, and the application of the
// label changes an administrator sends.
#pragma once

#include "common/talmo_statuses.h"
#include "platform/plist/value.h"

// Disk records of every LUN the labeling tool lists ("kzlabel -x"). Returns
// 0, the tool's launch status, or -1 when it printed nothing.
int get_unlabeled_disks(plist::Value* disks);
// get_unlabeled_disks' array, status dropped.
plist::Value get_kzlabel_cache();
// With a valid connection, the labeling tool's records and 0; else 100005.
int get_all_disks(int connection, plist::Value* disks);
// Disk records of the labeled LUNs the name service knows ("Untitled"
// skipped). 0 or 100047.
int get_labeled_disks(int connection, plist::Value* disks);
// Applies label requests (removals first), then waits up to 20 tries for
// the name service to show the labels. 0, 100005, 100021 or 100022.
int update_kzlabels(const plist::Value& requests, bool* labels_written);

namespace talmo {

// The raw device path: a last component "diskN..." becomes "rdiskN...".
std::string raw_device_path(const std::string& block_device);
// The label file's line for one prepared disk record, and the case number
// (1 to 5) that chose it.
std::string label_file_line(const plist::Value& record, int* which_case);

}  // namespace talmo
