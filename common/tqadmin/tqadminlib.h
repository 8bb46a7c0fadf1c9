// The admin client library: the plug-ins' only way to the file system's port
// mapper (fsmpm) and its file system managers (FSM, one per volume).
//
// Connections live in a table of ten slots; a handle is a slot index. A port
// mapper ("name service") connection is opened with TQAdmin_NSConnect, an FSM
// connection with TQAdmin_FSMConnect from a record that TQAdmin_NSListFsm
// returned. Every call returns a small status code (TQADMIN_*) and, where it
// can fail, writes a NUL-terminated explanation into a caller's text buffer of
// at least TQADMIN_ERROR_TEXT_SIZE bytes.
//
// The request calls share one message buffer and counter and read the table
// without its lock: callers serialise them with the TQAdmin class lock
// (common/talmo_brov_interface.h).
//
// IPv4 addresses in records are opaque 32-bit values holding the four bytes
// in network order (as in struct in_addr).
#pragma once

#include <cstdint>
#include <vector>

// Status codes.
inline constexpr int TQADMIN_SUCCESS = 0;
inline constexpr int TQADMIN_ERROR = -1;
inline constexpr int TQADMIN_EPERM = 1;      // the process is not privileged
inline constexpr int TQADMIN_ENOENT = 2;     // no such FSM / no FSM at that index
inline constexpr int TQADMIN_EEXIST = 3;     // already running / already in that state
inline constexpr int TQADMIN_ENOCONFIG = 4;  // not configured on that host
inline constexpr int TQADMIN_ENOTLOCAL = 5;  // not local to that port mapper
inline constexpr int TQADMIN_EOF = 6;        // end of list
inline constexpr int TQADMIN_CHANGED = 7;    // the disk list changed since the caller's generation

inline constexpr int TQADMIN_MAX_CONNECTIONS = 10;
inline constexpr int TQADMIN_ERROR_TEXT_SIZE = 512;
inline constexpr int TQADMIN_NAME_SIZE = 256;
inline constexpr int TQADMIN_HOST_SIZE = 256;  // 255 bytes of host text and its NUL
inline constexpr int TQADMIN_BRAND_SIZE = 33;

// FSM states.
inline constexpr int STATE_DOWN = 0;
inline constexpr int STATE_INACTIVE = 1;  // standby
inline constexpr int STATE_ACTIVE = 2;

enum TQAdminConnectionType : std::uint32_t {
  TQADMIN_CONNECTION_FREE = 0,
  TQADMIN_CONNECTION_NAME_SERVICE = 1,
  TQADMIN_CONNECTION_FSM = 2,
};

struct TQAdminConnection {
  std::uint32_t type;
  std::int32_t socket;
  char host[TQADMIN_HOST_SIZE];
  char fsmName[TQADMIN_NAME_SIZE];
  std::uint32_t priority;
  std::int32_t useCount;
};

// One FSM as a port mapper lists it.
struct TQAdminFSMListRecord {
  std::int32_t index;
  std::int32_t state;  // STATE_ACTIVE or STATE_INACTIVE
  std::int32_t priority;
  std::uint32_t address;
  std::int32_t port;
  std::int32_t pid;
  char name[TQADMIN_NAME_SIZE];
};

// One disk as a port mapper lists it.
struct TQAdminDiskRecord {
  char labelName[TQADMIN_NAME_SIZE];
  char deviceName[TQADMIN_NAME_SIZE];
  char string4[TQADMIN_NAME_SIZE];
  char inquiryString[TQADMIN_NAME_SIZE];
  char string8[TQADMIN_NAME_SIZE];
  char serialNumber[TQADMIN_NAME_SIZE];
  std::uint64_t size;
  std::uint32_t valueA;
  std::uint32_t sectorSize;
  std::uint32_t valueB;
  std::uint32_t valueD;
  std::uint32_t valueC;
  std::uint32_t valueE;
  std::uint32_t lunId;
  std::uint32_t pathState;
};

// A volume's status as its FSM reports it.
struct TQAdminFSMStatus {
  std::int32_t globalSuperUserEnabled;
  std::int32_t windowsSecurityEnabled;
  std::int32_t bandwidthManagementEnabled;
  std::int32_t qosEnabled;
  std::int32_t quotasEnabled;
  std::int32_t connectedClients;
  std::int32_t stripeGroups;
  std::int32_t devices;
  std::int32_t flagBit11;
  std::uint32_t messageBufferSize;
  std::uint32_t blockSize;
  std::uint64_t creationTime;  // microseconds since 1970
  std::uint64_t totalBlocks;
  std::uint64_t freeBlocks;
};

// Multipath methods of a stripe group record.
inline constexpr std::int32_t TQADMIN_MULTIPATH_ROTATE = 1;
inline constexpr std::int32_t TQADMIN_MULTIPATH_STICKY = 2;
inline constexpr std::int32_t TQADMIN_MULTIPATH_STATIC = 3;

struct TQAdminStripeGroup {
  char name[TQADMIN_NAME_SIZE];
  std::int32_t indexPlusOne;
  std::int32_t index;
  std::int32_t enabled;
  std::int32_t metadata;
  std::int32_t journal;
  std::int32_t realtime;
  std::int32_t exclusive;
  std::int32_t multipathMethod;  // TQADMIN_MULTIPATH_*, 0 for an unknown method
  std::uint32_t devices;
  std::uint32_t stripeBreadth;
  std::uint32_t affinityValue;  // no reply field carries it: always 0
  std::uint32_t nativeKeyValue;
  std::int32_t one;
  std::uint64_t totalBlocks;
  std::uint64_t freeBlocks;
  std::uint64_t thirdCount;  // 0 from FSMs without the 64-bit form
};

// Client types of a client entry.
inline constexpr std::int32_t TQADMIN_CLIENT_VOLUME = 2;
inline constexpr std::int32_t TQADMIN_CLIENT_MOUNT = 3;

struct TQAdminClient {
  std::int32_t index;
  std::int32_t unused1;
  std::int32_t type;
  std::int32_t unused2;
  std::uint32_t word40;
  std::int32_t uptime;
  std::uint64_t value48;
  std::uint32_t address;
};

inline constexpr std::int32_t TQADMIN_QUOTA_USER = 1;
inline constexpr std::int32_t TQADMIN_QUOTA_GROUP = 2;

// Amounts in bytes.
struct TQAdminQuota {
  char name[TQADMIN_NAME_SIZE];
  std::int32_t type;  // TQADMIN_QUOTA_USER or TQADMIN_QUOTA_GROUP
  std::uint64_t amountUsed;
  std::uint64_t hardLimit;
  std::uint64_t softLimit;
  std::uint32_t timeLimit;
  std::int32_t timeRemaining;
};

// Library flags (0 at load).
extern int TQAdmin_mutex_ready;     // con_list_lock exists
extern int TQAdmin_ready;           // between TQAdmin_Init and TQAdmin_Teardown
extern int TQAdmin_privileged;      // effective user id 0 at the first initialisation
extern int AuthenticateConnection;  // the shared secret file can be read

// Branding strings (at most 32 characters), set at the first initialisation
// from their defaults and <fs root>/config/oem/oem.inf.
extern char BrandName[TQADMIN_BRAND_SIZE];
extern char BrandAbbrv[TQADMIN_BRAND_SIZE];
extern char BrandPrompt[TQADMIN_BRAND_SIZE];
extern char BrandCompany[TQADMIN_BRAND_SIZE];

// --- frame and connection table ---------------------------------------------

int TQAdmin_Init();
int TQAdmin_Teardown();

// Handle, or -1 (not initialised), -2 (table full), -3 (connection failed).
int TQAdmin_NSConnect(const char* host, char* errorText);
// 0, -1 (bad handle, not initialised), -2 (handle above 9), -3 (not a
// name-service connection).
int TQAdmin_NSDisconnect(int handle);
// Handle or -1.
int TQAdmin_FSMConnect(int nsHandle, const TQAdminFSMListRecord* listRecord, char* errorText);
// 0 or -1 (bad or free handle, not initialised).
int TQAdmin_FSMDisconnect(int handle);

int TQAdmin_NSName2Handle(const char* host);
int TQAdmin_FSMName2Handle(const char* name);
// Copy the slot's FSM name or host into out (TQADMIN_NAME_SIZE bytes).
int TQAdmin_FSMHandle2Name(int handle, char* nameOut);
int TQAdmin_FSMHostname(int handle, char* hostOut);

// A copy of a slot, for diagnostics; false for a handle outside the table.
bool TQAdmin_GetConnection(int handle, TQAdminConnection* out);

// The library's own text buffer (TQADMIN_ERROR_TEXT_SIZE bytes), written by
// the calls that take no text buffer of their caller's.
const char* TQAdmin_ErrorText();

// --- port mapper requests ----------------------------------------------------

int TQAdmin_NSListFsm(int handle, int index, TQAdminFSMListRecord* record, char* errorText);
int TQAdmin_FSMStart(int handle, const char* fsName, const char* hostName, char* errorText);
int TQAdmin_FSMStopByHost(int handle, const char* fsName, const char* hostName, char* errorText);
int TQAdmin_FSMActivate(int handle, const char* fsName, const char* hostName, char* errorText);

// records holds at least maxCount entries. 0, 6 (no disks from firstIndex
// on), 7 (the list changed since *generationInOut), -1.
int TQAdmin_NSGetDisks(int handle, int firstIndex, int maxCount, TQAdminDiskRecord* records, int* countOut,
                       std::uint32_t* generationInOut, char* errorText);
int TQAdmin_NSGetDisk(int handle, int index, TQAdminDiskRecord* record, char* errorText);
int TQAdmin_NSRefreshDisks(int handle);

// Host name of an address (reverse lookup), else "%d.%d.%d.%d". nameOut
// holds TQADMIN_HOST_SIZE bytes.
char* TQAdmin_GetHostFromIp(std::uint32_t address, char* nameOut);

// --- FSM requests --------------------------------------------------------------

int TQAdmin_FSMStat(int handle, TQAdminFSMStatus* statusOut);
int TQAdmin_StripeGroupStat(int handle, int index, TQAdminStripeGroup* recordOut);
// Number of clients or -1.
int TQAdmin_GetClientList(int handle, std::vector<TQAdminClient>* clientsOut);

int TQAdmin_ListUserQuotas(int handle, TQAdminQuota* recordInOut);
int TQAdmin_ListGroupQuotas(int handle, TQAdminQuota* recordInOut);
int TQAdmin_GetUserQuota(int handle, const char* name, TQAdminQuota* recordOut);
int TQAdmin_GetGroupQuota(int handle, const char* name, TQAdminQuota* recordOut);
int TQAdmin_SetUserQuota(int handle, const char* name, TQAdminQuota* recordInOut);
int TQAdmin_SetGroupQuota(int handle, const char* name, TQAdminQuota* recordInOut);
