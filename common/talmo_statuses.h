// The status numbers of the plug-ins' operations, all in one place. They are
// returned by write operations and carried in replies under "status",
// "readStatus" or "writeStatus"; 0 is success, and where several steps run
// the first failure wins. (The admin client library's own small codes, 0, -1
// and 1 to 6, are in common/tqadmin/tqadminlib.h.)
#pragma once

inline constexpr int kStatusSuccess = 0;

// Local properties written, and settings applied across the SAN.
inline constexpr int kStatusConfigFileNotWritten = 100002;  // or a new volume's configuration not usable
inline constexpr int kStatusConfigFileNotDeleted = 100003;
inline constexpr int kStatusConfigFileNotParsed = 100004;  // or a volume change not prepared
inline constexpr int kStatusPropertiesNotGathered = 100006;
inline constexpr int kStatusPropertiesNotSent = 100009;
inline constexpr int kStatusVolumeNotInitialized = 100010;
inline constexpr int kStatusSharedSecretNotWritten = 100018;  // or none read or made
inline constexpr int kStatusNameServersNotWritten = 100023;
inline constexpr int kStatusFsmListNotWritten = 100024;
inline constexpr int kStatusFsmpmNotSignalled = 100025;
inline constexpr int kStatusRoleFileNotWritten = 100031;
inline constexpr int kStatusNameServersNotDeleted = 100032;
inline constexpr int kStatusFsmListNotDeleted = 100033;
inline constexpr int kStatusSanInfoNotDeleted = 100043;
inline constexpr int kStatusSanInfoNotWritten = 100044;
inline constexpr int kStatusNotificationsNotDeleted = 100045;
inline constexpr int kStatusNotificationsNotWritten = 100046;
inline constexpr int kStatusVolumeBeingGrown = 100048;
// A write made against settings that have changed since they were read.
inline constexpr int kStatusSettingsChanged = 100055;
// A remake or delete of a volume that runs somewhere (or whose state cannot be read).
inline constexpr int kStatusVolumeRunning = 100056;

// Client configuration check: a controller's volumes differ ("errorCode").
inline constexpr int kStatusConfigurationMismatch = 100030;

// Disks and LUN labels.
inline constexpr int kStatusNoNameService = 100005;
inline constexpr int kStatusLabelToolFailed = 100021;
inline constexpr int kStatusLabelsNotSeen = 100022;
inline constexpr int kStatusDiskListIncomplete = 100047;

// Quotas.
inline constexpr int kStatusQuotaVolumeNotListed = 100026;
inline constexpr int kStatusQuotaFsmUnreachable = 100027;
inline constexpr int kStatusQuotaNotRead = 100028;  // or a malformed change identifier
inline constexpr int kStatusQuotaNotWritten = 100029;

// Volume control.
inline constexpr int kStatusVolumeNotStarted = 100036;  // starting or activating failed
inline constexpr int kStatusVolumeNotStopped = 100037;
inline constexpr int kStatusNoPortMapperToStop = 100054;

// Notification settings and e-mail.
inline constexpr int kStatusNotificationSettingsInvalid = 100042;  // missing, invalid or no recipients
inline constexpr int kStatusMailProgramComplained = 100053;        // exit 0, but text on its error output

// Mounting and automount.
inline constexpr int kStatusMountFailed = 100007;
inline constexpr int kStatusUnmountFailed = 100008;
inline constexpr int kStatusAutomountFileNotWritten = 100035;

// Directory affinities and ownership.
inline constexpr int kStatusOwnershipNotSet = 100012;
inline constexpr int kStatusDirectoryNotDeleted = 100014;
inline constexpr int kStatusDirectoryNotCreated = 100015;  // or a malformed create request
inline constexpr int kStatusDirectoryExists = 100016;
inline constexpr int kStatusDirectoryNotRenamed = 100017;
inline constexpr int kStatusVolumeNotWritable = 100019;
inline constexpr int kStatusAffinityNotSet = 100034;

// Volume state: not changed while a configuration update runs.
inline constexpr int kStatusConfigurationUpdateRunning = 100049;
