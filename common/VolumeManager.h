// Growing volumes in place. The file system's updater (kzupdatefs) runs on a
// thread of its own per volume; VolumeManager remembers which volumes are
// being grown (in memory only), reports their progress and outcome, and when
// the updater fails puts the volume's previous configuration file (saved as
// "<volume>.cfg.backup" before the new one was sent) back onto every
// metadata controller.
//
// A growth, for volume V:
//
//   growVolume(V) ---- flag set, thread started ----> threadedGrowVolume(V)
//     status file removed -> runKZUpdateFSForVolume(V) -> outcome
//     outcome != 0 -> restoreBackupConfigurationForVolume(V)
//     flag cleared
//
// Files: /var/run/kzupdatefs_status_V.plist (the updater's progress, and the
// outcome written afterwards as "updateErrorStatus"), /var/run/
// vorn_kzupdatefs_V.log and .error (the updater's output of its last run).
// A status file without an outcome for a volume that is not being grown is
// a growth cut short by a restart of the process: it reports the outcome
// kGrowthInterrupted, and its backup stays in place.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "common/talmo_statuses.h"
#include "common/volume_name.h"
#include "platform/plist/value.h"

// The outcome of a growth that did not run to its end.
inline constexpr int kGrowthInterrupted = -1;

class VolumeManager {
 public:
  // The shared instance.
  static VolumeManager& defaultManager();

  // Sends properties to computers: an array of {"properties", "ipAddress"}.
  // The SAN plug-in installs its fan-out (set_computers_properties) here
  // while it is loaded; without one a restore reaches no controller.
  using PropertiesSender = std::function<void(const plist::Array& computers)>;
  static void setPropertiesSender(PropertiesSender sender);

  // 0 once the growth thread runs; kStatusVolumeBeingGrown when the volume
  // is already being grown.
  int growVolume(const VolumeName& volume);
  bool isVolumeBeingUpdated(const VolumeName& volume);
  // Either output may be null. Progress: the status file's number while
  // being grown (50.0 when it has none), else 100.0. Error status: the
  // status file's "updateErrorStatus", else 0 (kGrowthInterrupted for a
  // growth cut short).
  bool isVolumeBeingUpdated(const VolumeName& volume, plist::Value* progressStatus, plist::Value* updateErrorStatus);
  void setVolume(const VolumeName& volume, bool isBeingUpdated);
  int runKZUpdateFSForVolume(const VolumeName& volume);
  void deleteUpdateStatusFileForVolume(const VolumeName& volume);
  void restoreBackupConfigurationForVolume(const VolumeName& volume);
  void threadedGrowVolume(const VolumeName& volume);

  // Paths under the root.
  static std::string statusFilePath(const VolumeName& volume);
  static std::string logFilePath(const VolumeName& volume);
  static std::string errorFilePath(const VolumeName& volume);
  static std::string backupFilePath(const VolumeName& volume);

 private:
  VolumeManager() = default;
  std::map<std::string, bool> updating_;
};

// Forwarders to the shared instance.
int update_volume_named(const VolumeName& name);
bool is_volume_being_updated(const VolumeName& name, plist::Value* progressStatus, plist::Value* updateErrorStatus);
void delete_volume_update_status_file(const VolumeName& name);
