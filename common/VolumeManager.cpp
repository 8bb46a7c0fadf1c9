// VolumeManager: growth threads, their flags under the growth lock, the
// updater's files and the restore of the previous configuration.
#include "common/VolumeManager.h"

#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "common/talmo_common.h"
#include "common/talmo_logging.h"
#include "common/vorn_paths.h"
#include "keelhub/libkeelhubcommon.h"
#include "platform/atomic_file.h"
#include "platform/log_sink.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

using plist::Array;
using plist::Dictionary;
using plist::Value;

namespace {

// The growth lock: created on first use, never destroyed (growth threads
// may still hold it while the process exits).
std::recursive_mutex& growth_lock() {
  // The lock has to be recursive: growVolume calls isVolumeBeingUpdated and setVolume while
  // already holding it, and both take it again on the same thread.
  static auto* lock = new std::recursive_mutex;
  return *lock;
}

// The sender has a mutex of its own, so installing one never waits for a thread that holds the
// growth lock, for example while it reads a status file.
std::mutex g_sender_mutex;
VolumeManager::PropertiesSender& sender_slot() {
  // Left undestroyed like the growth lock, because a detached growth thread may still copy the
  // sender while the process exits.
  static auto* sender = new VolumeManager::PropertiesSender;
  return *sender;
}

constexpr const char kUpdater[] = "kzupdatefs";
constexpr const char kRestoreNote[] = "the previous configuration will be restored shortly onto all MDCs";

}  // namespace

// The instance is never deleted. growVolume hands its address to detached threads that nothing
// joins, so it has to outlive all of them.
VolumeManager& VolumeManager::defaultManager() {
  std::lock_guard guard(growth_lock());
  static auto* manager = new VolumeManager;
  return *manager;
}

// Replaces the earlier sender; an empty function uninstalls it. A restore that has already copied
// the old sender still calls that copy, so whatever the old one refers to must stay usable until
// such a call returns.
void VolumeManager::setPropertiesSender(PropertiesSender sender) {
  std::lock_guard guard(g_sender_mutex);
  sender_slot() = std::move(sender);
}

// The volume name goes into the file name unchanged: for a volume "Media" the result is
// /var/run/kzupdatefs_status_Media.plist, passed through system_path.
std::string VolumeManager::statusFilePath(const VolumeName& volume) {
  return platform::system_path("/var/run/kzupdatefs_status_" + volume.str() + ".plist");
}
std::string VolumeManager::logFilePath(const VolumeName& volume) {
  return platform::system_path("/var/run/vorn_kzupdatefs_" + volume.str() + ".log");
}
std::string VolumeManager::errorFilePath(const VolumeName& volume) {
  return platform::system_path("/var/run/vorn_kzupdatefs_" + volume.str() + ".error");
}
std::string VolumeManager::backupFilePath(const VolumeName& volume) {
  return vorn::config_file(volume.str() + ".cfg.backup");
}

int VolumeManager::growVolume(const VolumeName& volume) {
  constexpr const char* fn = "growVolume";
  {
    // The check and the setting of the flag share one hold of the lock. If it were released
    // between them, two callers could both find the flag clear and start two updaters on one
    // volume.
    std::lock_guard guard(growth_lock());
    if (isVolumeBeingUpdated(volume)) {
      NError("%s(%@): Cannot update volume, it is already being updated", fn, volume);
      return kStatusVolumeBeingGrown;
    }
    NLog("%s(%@): Spawning off thread to update volume", fn, volume);
    // The flag is set before the thread exists, so a caller that asks right after growVolume
    // returns can't see the volume as idle before the thread has begun.
    setVolume(volume, true);
  }
  // The name is captured by value because the thread outlives this call and the caller's
  // reference. Being detached, the thread reports its result through the status file and the flag.
  std::thread([this, volume] { threadedGrowVolume(volume); }).detach();
  return 0;
}

bool VolumeManager::isVolumeBeingUpdated(const VolumeName& volume) {
  std::lock_guard guard(growth_lock());
  // Uses find and not operator[], so asking about a volume that was never grown adds no entry to
  // the map.
  auto it = updating_.find(volume.str());
  return it != updating_.end() && it->second;
}

// Combines the flag in memory with the status file on disk. For a volume with no flag and no file
// the answers are false, 100.0 and 0.
bool VolumeManager::isVolumeBeingUpdated(const VolumeName& volume, Value* progressStatus, Value* updateErrorStatus) {
  constexpr const char* fn = "isVolumeBeingUpdated";
  std::lock_guard guard(growth_lock());
  const bool updating = isVolumeBeingUpdated(volume);
  const std::optional<Value> status = plist::read_file(statusFilePath(volume));
  const Value* progress = status ? status->get("updateProgressionStatus") : nullptr;
  const Value* outcome = status ? status->get("updateErrorStatus") : nullptr;
  if (progressStatus) {
    // The flag outranks the file: a file still saying 40 for a volume that isn't being grown gives
    // 100.0, while the same file during a growth gives 40.
    if (!updating) {
      *progressStatus = Value(100.0);
    } else if (progress && progress->is_number()) {
      *progressStatus = *progress;
      NLog("%s(%@) Got %@ percent done", fn, volume, *progress);
    } else {
      *progressStatus = Value(50.0);
      NLog("%s(%@): Defaulted to %@", fn, volume, *progressStatus);
    }
  }
  if (updateErrorStatus) {
    // A recorded outcome is reported even while the flag is set. That happens during a restore:
    // the updater has failed and its status is on file, but threadedGrowVolume hasn't cleared the
    // flag yet.
    if (outcome && outcome->is_number()) {
      *updateErrorStatus = *outcome;
    } else if (status && !updating) {
      // The updater's file without an outcome, and no growth running: the
      // run was cut short (the process restarted while it ran).
      *updateErrorStatus = Value(kGrowthInterrupted);
    } else {
      *updateErrorStatus = Value(0);
    }
  }
  return updating;
}

void VolumeManager::setVolume(const VolumeName& volume, bool isBeingUpdated) {
  std::lock_guard guard(growth_lock());
  // A finished volume keeps its entry with the value false; entries are not erased.
  updating_[volume.str()] = isBeingUpdated;
}

// Runs the updater on the calling thread, saves its output, and turns its exit status into an
// outcome where 0 means success. Statuses 0 and 1 both become 0; any other is returned unchanged,
// and threadedGrowVolume answers it with a restore.
int VolumeManager::runKZUpdateFSForVolume(const VolumeName& volume) {
  const std::string tool = platform::system_path(std::string(vorn::kToolDirectory) + kUpdater);
  NLog("%s(%@): About to execute '%@'", "runKZUpdateFSForVolume", volume,
       tool + " -S -F -c " + backupFilePath(volume) + " " + volume.str());
  std::string output;
  std::string error;
  const int status = launch_task(tool, {"-S", "-F", volume.str()}, &output, &error);
  const std::string log = logFilePath(volume);
  const std::string err = errorFilePath(volume);
  std::string reason;
  // Failing to save either output file is only logged. It doesn't alter the outcome, so it can't
  // set off a restore by itself.
  if (!platform::replace_file_atomically(log, output, 022, &reason))
    NError("runKZUpdateFSForVolume(%@): Could not write %@: %@", volume, log, reason);
  if (!platform::replace_file_atomically(err, error, 022, &reason))
    NError("runKZUpdateFSForVolume(%@): Could not write %@: %@", volume, err, reason);

  // Starts as the raw status, so the failing cases below only log; just the two successes have to
  // overwrite it.
  int outcome = status;
  switch (status) {
    case 1:
      NLog("growVolume(%@): %@ succeeded", volume, kUpdater);
      outcome = 0;
      break;
    case 0:
      NLog("growVolume(%@): %@ succeeded but made no changes", volume, kUpdater);
      outcome = 0;
      break;
    case 2:
      NError("growVolume(%@): %@ failed with configuration or FS state error (look at %@ and %@), %s", volume, kUpdater,
             log, err, kRestoreNote);
      break;
    case 3:
      NError("growVolume(%@): %@ failed with invalid ICB, invalid metadata (look at %@ and %@), %s", volume, kUpdater,
             log, err, kRestoreNote);
      break;
    default:
      NError("growVolume(%@): %@ failed with %d (look at %@ and %@), %s", volume, kUpdater, status, log, err,
             kRestoreNote);
      break;
  }

  // The outcome is recorded even when the updater left no status file (it
  // failed before writing one): otherwise a failure would read as success.
  const std::string path = statusFilePath(volume);
  // The updater's own dictionary is read back and extended, so its other keys, such as the
  // progress, survive. A missing, unreadable or non-dictionary file is replaced by an empty
  // dictionary first.
  Value status_file = plist::read_file(path).value_or(Value(Dictionary{}));
  if (!status_file.is_dictionary()) status_file = Value(Dictionary{});
  status_file.dict_if()->set("updateErrorStatus", Value(outcome));
  // If this write fails the file lacks the new outcome, but the return value still carries it, so
  // the restore decision is unaffected.
  if (!plist::write_file(path, status_file, 022, &reason))
    NError("runKZUpdateFSForVolume(%@): Could not write %@: %@", volume, path, reason);
  return outcome;
}

void VolumeManager::deleteUpdateStatusFileForVolume(const VolumeName& volume) {
  constexpr const char* fn = "deleteUpdateStatusFileForVolume";
  const std::string path = statusFilePath(volume);
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link at this path counts as present and
  // is removed too. When nothing is there, the function returns without logging.
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
  if (std::filesystem::remove(path, ec)) {
    NLog("%s: Deleted file at %@", fn, path);
  } else {
    NError("%s: Could not delete file at %@", fn, path);
  }
}

// Sends the saved configuration to the controllers through the installed sender. Without a
// readable backup it returns before contacting any computer. The caller gets no result; failures
// show only in the log.
void VolumeManager::restoreBackupConfigurationForVolume(const VolumeName& volume) {
  constexpr const char* fn = "restoreBackupConfigurationForVolume";
  const std::string backup = backupFilePath(volume);
  NLog("%s: Attempting to restore backup '%@'", fn, backup);
  std::error_code ec;
  if (!std::filesystem::exists(backup, ec)) {
    NError("%s: Backed up file (%@) for volume %@ could not be found", fn, backup, volume);
    return;
  }
  std::string contents;
  if (!platform::read_whole_file(backup, &contents)) {
    NError("%s: Backed up file for volume %@ could not be read", fn, volume);
    return;
  }
  const Value properties(Dictionary{
      // The path as the file system names it: every computer resolves it
      // under its own root.
      {"configurationFiles",
       Value(Array{Value(Dictionary{{"path", Value(std::string(vorn::kConfigDirectory) + volume.str() + ".cfg")},
                                    {"contents", Value(contents)}})})},
  });
  Array computers;
  std::string addresses;
  for (const std::string& address : get_list_of_computers(true, true)) {
    const std::optional<Value> record = get_registered_computer_by_ip(address);
    const Value* role = record ? record->get("properties") : nullptr;
    role = role ? role->get("role") : nullptr;
    // A computer with no record, no properties or no role is passed over just like one whose role
    // is something else.
    if (role == nullptr || role->string_or() != "CONTROLLER") continue;
    NLog("%s: Found an MDC (%@) to send properties to", fn, address);
    // Each controller gets the same properties with its own address, in the array shape that
    // PropertiesSender expects.
    computers.emplace_back(Dictionary{{"properties", properties}, {"ipAddress", Value(address)}});
    addresses += addresses.empty() ? address : ", " + address;
  }
  PropertiesSender sender;
  {
    // The sender is copied under the mutex and called after its release, so a slow send doesn't
    // block setPropertiesSender, and a sender that calls it doesn't deadlock.
    std::lock_guard guard(g_sender_mutex);
    sender = sender_slot();
  }
  if (sender) {
    sender(computers);
  } else {
    NError("%s(%@): No way to send properties to the controllers", fn, volume);
  }
  // snprintf cuts the line to fit the buffer, so a very long address list loses its tail in the
  // log only.
  char line[1024];
  std::snprintf(line, sizeof line, "vorn: [%d] %s(%s): restored backed up configuration onto %s",
                static_cast<int>(::getpid()), fn, volume.str().c_str(), addresses.c_str());
  platform::log_line(line);
}

void VolumeManager::threadedGrowVolume(const VolumeName& volume) {
  constexpr const char* fn = "threadedGrowVolume";
  NLog("%s(%@): Beginning to update volume", fn, volume);
  // Must come before the updater starts: an outcome left from the previous run would otherwise be
  // reported as this run's, because isVolumeBeingUpdated prefers any number it finds in the file.
  deleteUpdateStatusFileForVolume(volume);
  if (runKZUpdateFSForVolume(volume) != 0) restoreBackupConfigurationForVolume(volume);
  NLog("%s: Done updating volume %@", fn, volume);
  // Cleared last, after any restore, so growVolume refuses a second growth while the old
  // configuration is still being sent out.
  setVolume(volume, false);
}

int update_volume_named(const VolumeName& name) { return VolumeManager::defaultManager().growVolume(name); }

bool is_volume_being_updated(const VolumeName& name, Value* progressStatus, Value* updateErrorStatus) {
  return VolumeManager::defaultManager().isVolumeBeingUpdated(name, progressStatus, updateErrorStatus);
}

void delete_volume_update_status_file(const VolumeName& name) {
  VolumeManager::defaultManager().deleteUpdateStatusFileForVolume(name);
}
