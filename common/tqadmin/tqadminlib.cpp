// The TQAdmin_ calls: initialisation, the connection table, the port mapper
// requests and the FSM requests.
//
// The table is guarded by con_list_lock for connect, disconnect, lookup,
// init and teardown; no socket is opened while it is held. Request calls read a slot without it and share msgbuf
// and the message counter: their callers hold the TQAdmin class lock.
#include "common/tqadmin/tqadminlib.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <netdb.h>
#include <new>
#include <optional>
#include <pthread.h>
#include <string>
#include <unistd.h>

#include "common/tqadmin/fsmcomm.h"
#include "common/tqadmin/subr.h"
#include "platform/unique_fd.h"

using namespace tqadmin;

// Keeps a fixed table of counted connections to port mappers and FSMs and runs the admin requests
// over their sockets. TQAdmin_Init must come first: it creates the table's mutex, clears the table
// and sets the flags that other calls test. A connect returns a slot index as the handle. Port
// mapper calls build a message, exchange it on the slot's socket and map the reply status; FSM
// calls build their request in msgbuf, go through fsm_exchange and decode the reply from that same
// buffer. Start, stop and activate reach the target host's port mapper through a handle of their
// own.
int TQAdmin_mutex_ready = 0;
// Goes back to 0 at teardown, while TQAdmin_mutex_ready stays 1 once set. Code therefore tests the
// mutex flag before locking and this one after.
int TQAdmin_ready = 0;
// Taken from the effective user id when the library goes from not ready to ready; a later change
// of user is not noticed until a teardown and a new Init.
int TQAdmin_privileged = 0;
// 1 when the secret file could be opened at the latest TQAdmin_Init.
int AuthenticateConnection = 0;

// The brand texts are defaults; read_branding replaces those for which it finds a matching line.
char BrandName[TQADMIN_BRAND_SIZE] = "Vorn";
char BrandAbbrv[TQADMIN_BRAND_SIZE] = "hvfs";
char BrandPrompt[TQADMIN_BRAND_SIZE] = "Vornadmin";
char BrandCompany[TQADMIN_BRAND_SIZE] = "Harlo";

namespace {

constexpr const char kUnit[] = "tqadminlib";

pthread_once_t TQAdmin_once_control = PTHREAD_ONCE_INIT;
// A mutex with default attributes, so a thread must not lock it twice. Code holding it must not
// call the public connect, disconnect or lookup functions, which lock it themselves.
pthread_mutex_t con_list_lock;
// A handle is an index into this table. find_free gives out the lowest free slot again, so a
// handle means nothing after its last disconnect.
TQAdminConnection g_table[TQADMIN_MAX_CONNECTIONS];
bool g_branded = false;

// The FSM requests' shared buffer: the reply overwrites the request.
alignas(8) std::uint8_t msgbuf[kFsmMessageBufferSize];
// Written only by TQAdmin_GetClientList when it fails on a request or on memory; the text stays
// until the next such failure.
char g_error_text[TQADMIN_ERROR_TEXT_SIZE];

// Run through pthread_once, and the mutex is never destroyed, so Init and Teardown can alternate.
// If creation fails, the flag stays 0 and the connect calls return -1.
void create_mutex() {
  if (pthread_mutex_init(&con_list_lock, nullptr) == 0) TQAdmin_mutex_ready = 1;
}

// The locking happens inside the assertion's expression. This works because TQADMIN_ASSERT
// evaluates it in every build, unlike the standard assert.
void lock_table() { TQADMIN_ASSERT(pthread_mutex_lock(&con_list_lock) == 0, kUnit); }
void unlock_table() { TQADMIN_ASSERT(pthread_mutex_unlock(&con_list_lock) == 0, kUnit); }

void clear_text(char* errorText) {
  if (errorText != nullptr) errorText[0] = '\0';
}

bool secret_file_readable() {
  // Really opening the file tests the rights of the effective user, where access() would use the
  // real one. The temporary UniqueFd closes the descriptor at the end of the statement.
  return platform::UniqueFd(::open(secret_file_path().c_str(), O_RDONLY | O_CLOEXEC)).valid();
}

void read_branding() {
  std::string path = fs_root() + "/config/oem/oem.inf";
  FILE* file = std::fopen(path.c_str(), "re");
  if (file == nullptr) return;
  struct Pattern {
    const char* format;
    char* target;
  };
  // Each format stores at most 32 characters and a NUL, so TQADMIN_BRAND_SIZE must be at least 33.
  // The line "BrandName Disk Tool 2" yields "Disk Tool 2"; the value ends at the first character
  // outside the set, such as the newline.
  const Pattern patterns[] = {
      {"BrandName %32[A-Za-z0-9 ]", BrandName},
      {"BrandAbbrv %32[A-Za-z0-9 ]", BrandAbbrv},
      {"BrandPrompt %32[A-Za-z0-9 ]", BrandPrompt},
      {"BrandCompany %32[A-Za-z0-9 ]", BrandCompany},
  };
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    for (const Pattern& p : patterns) {
      char value[TQADMIN_BRAND_SIZE] = {};
      // The zero-filled buffer is copied whole, so no tail of a longer default remains. When a key
      // occurs twice, the later line wins.
      if (std::sscanf(line, p.format, value) == 1) std::memcpy(p.target, value, sizeof value);
    }
  }
  std::fclose(file);
}

bool valid_handle(int handle) { return handle >= 0 && handle < TQADMIN_MAX_CONNECTIONS; }

bool host_equals(const TQAdminConnection& slot, const char* host) {
  // A name too long for the field is stored cut, so it must not match the cut text: such hosts get
  // a new connection each time instead of sharing a wrong one.
  std::size_t n = std::strlen(host);
  return n < sizeof slot.host && std::strncmp(slot.host, host, sizeof slot.host) == 0;
}

void free_slot(TQAdminConnection& slot) {
  // A free slot has socket 0, so closing it without this test would close the process's descriptor
  // 0. The memset then marks the slot free, which relies on TQADMIN_CONNECTION_FREE being 0.
  if (slot.type != TQADMIN_CONNECTION_FREE) ::close(slot.socket);
  std::memset(&slot, 0, sizeof slot);
}

// One close of a slot: the last one frees it.
void release_slot(TQAdminConnection& slot) {
  // Three connects to one host give a useCount of 3: the first two closes only count down, and the
  // third closes the socket.
  if (slot.useCount <= 1) {
    free_slot(slot);
  } else {
    --slot.useCount;
  }
}

}  // namespace

// --- frame and connection table -------------------------------------------------------

namespace {

// Holds con_list_lock for a scope.
class TableLock {
 public:
  TableLock() { lock_table(); }
  ~TableLock() { unlock_table(); }
  TableLock(const TableLock&) = delete;
  TableLock& operator=(const TableLock&) = delete;
};

// The slot of type open for key (the host for name service, the FSM name
// otherwise), or -1. Caller holds the lock.
int find_open(std::uint32_t type, const char* key) {
  for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) {
    const TQAdminConnection& slot = g_table[i];
    if (slot.type != type) continue;
    if (type == TQADMIN_CONNECTION_NAME_SERVICE ? host_equals(slot, key)
                                                : std::strncmp(slot.fsmName, key, TQADMIN_NAME_SIZE) == 0)
      return i;
  }
  return -1;
}

// The first free slot, or -1. Caller holds the lock.
int find_free() {
  for (int i = 0; i < TQADMIN_MAX_CONNECTIONS; ++i) {
    if (g_table[i].type == TQADMIN_CONNECTION_FREE) return i;
  }
  return -1;
}

// What a connect found in the table before (or after) opening a socket.
struct Lookup {
  int result;  // the shared slot, or the failure to return
  bool done;   // false: a free slot exists and the socket must be opened
};

// The table's answer for a connect of type/key: an open slot to share (its
// use counted), a refusal, or go on and connect. Caller holds the lock.
Lookup share_or_refuse(std::uint32_t type, const char* key, int full) {
  // Readiness comes first, because a teardown may have run while a socket was being opened.
  // Sharing is tried before looking for a free slot, so a full table still serves keys that are
  // already open. The parameter full is the code to return when neither is possible.
  if (!TQAdmin_ready) return {-1, true};
  if (int open = find_open(type, key); open >= 0) {
    ++g_table[open].useCount;
    return {open, true};
  }
  if (find_free() < 0) return {full, true};
  return {0, false};
}

// A connect of type/key through the table: the shared slot or refusal, else
// the socket open() gives (failed when it gives none) stored in a free slot
// that fill() completes; the slot's index.
// Connects happen without the table's lock, so a slow or dead peer does not
// hold up every other caller: the table is asked first, the socket opened,
// then the table asked again, as another caller may have connected the same
// key, taken the last free slot or torn the library down meanwhile. A socket
// that is not stored closes itself.
template <class Open, class Fill>
int connect_slot(std::uint32_t type, const char* key, int full, int failed, Open&& open, Fill&& fill) {
  {
    TableLock lock;
    if (Lookup l = share_or_refuse(type, key, full); l.done) return l.result;
  }
  platform::UniqueFd sock(open());
  if (!sock) return failed;
  TableLock lock;
  if (Lookup l = share_or_refuse(type, key, full); l.done) return l.result;
  int i = find_free();
  TQAdminConnection& slot = g_table[i];
  slot.type = type;
  slot.socket = sock.release();
  fill(slot);
  slot.useCount = 1;
  return i;
}

}  // namespace

int TQAdmin_Init() {
  AuthenticateConnection = secret_file_readable() ? 1 : 0;
  // Drops the cached key so that the next signature uses the secret file's present contents.
  auth_forget_key();
  pthread_once(&TQAdmin_once_control, create_mutex);
  if (!TQAdmin_mutex_ready) return 0;
  TableLock lock;
  // A repeated Init keeps the open connections, the privilege flag and the branding; only the
  // presence of the secret file is looked at again.
  if (TQAdmin_ready) {
    AuthenticateConnection = secret_file_readable() ? 1 : 0;
    return 0;
  }
  std::memset(g_table, 0, sizeof g_table);
  TQAdmin_privileged = ::geteuid() == 0 ? 1 : 0;
  // Branding is read once per process; a teardown followed by Init does not read it again.
  if (!g_branded) {
    read_branding();
    g_branded = true;
  }
  TQAdmin_ready = 1;
  return 0;
}

int TQAdmin_Teardown() {
  if (!TQAdmin_mutex_ready) return 0;
  TableLock lock;
  if (TQAdmin_ready) {
    for (TQAdminConnection& slot : g_table) {
      // Frees slots whatever their use count, so handles still held elsewhere become invalid.
      if (slot.type == TQADMIN_CONNECTION_NAME_SERVICE || slot.type == TQADMIN_CONNECTION_FSM) free_slot(slot);
    }
    TQAdmin_ready = 0;
  }
  return 0;
}

int TQAdmin_NSConnect(const char* host, char* errorText) {
  if (!TQAdmin_mutex_ready || host == nullptr) return -1;
  return connect_slot(
      TQADMIN_CONNECTION_NAME_SERVICE, host, -2, -3, [&] { return FsmPMConnect(host, errorText); },
      [&](TQAdminConnection& slot) { std::snprintf(slot.host, sizeof slot.host, "%s", host); });
}

int TQAdmin_NSDisconnect(int handle) {
  if (handle < 0 || !TQAdmin_mutex_ready) return -1;
  TableLock lock;
  if (!TQAdmin_ready) return -1;
  // The result tells the cases apart: -1 for a negative handle or a library that is not ready, -2
  // for a handle past the table, -3 for a slot that is not a name-service connection.
  if (handle >= TQADMIN_MAX_CONNECTIONS) return -2;
  if (g_table[handle].type != TQADMIN_CONNECTION_NAME_SERVICE) return -3;
  release_slot(g_table[handle]);
  return 0;
}

int TQAdmin_FSMConnect(int nsHandle, const TQAdminFSMListRecord* listRecord, char* errorText) {
  if (!TQAdmin_mutex_ready || nsHandle < 0 || listRecord == nullptr) return -1;
  char name[TQADMIN_NAME_SIZE];
  std::snprintf(name, sizeof name, "%.*s", TQADMIN_NAME_SIZE - 1, listRecord->name);
  char host[TQADMIN_HOST_SIZE];
  return connect_slot(
      TQADMIN_CONNECTION_FSM, name, -1, -1,
      [&] {
        TQAdmin_GetHostFromIp(listRecord->address, host);
        return FsmConnect(host, name, false, errorText, true);
      },
      [&](TQAdminConnection& slot) {
        std::memcpy(slot.host, host, sizeof slot.host);
        std::memcpy(slot.fsmName, name, sizeof slot.fsmName);
        slot.priority = static_cast<std::uint32_t>(listRecord->priority);
      });
}

int TQAdmin_FSMDisconnect(int handle) {
  if (!valid_handle(handle) || !TQAdmin_mutex_ready) return -1;
  TableLock lock;
  // Any connection may be closed here; a free slot has no socket to close.
  if (!TQAdmin_ready || g_table[handle].type == TQADMIN_CONNECTION_FREE) return -1;
  release_slot(g_table[handle]);
  return 0;
}

int TQAdmin_NSName2Handle(const char* host) {
  if (!TQAdmin_mutex_ready || host == nullptr) return -1;
  TableLock lock;
  return find_open(TQADMIN_CONNECTION_NAME_SERVICE, host);
}

int TQAdmin_FSMName2Handle(const char* name) {
  if (!TQAdmin_mutex_ready || name == nullptr) return -1;
  TableLock lock;
  return find_open(TQADMIN_CONNECTION_FSM, name);
}

namespace {

// Copies a text field of an FSM slot (both are 256 bytes) into out.
int copy_fsm_field(int handle, char* out, const char (TQAdminConnection::*field)[TQADMIN_NAME_SIZE]) {
  static_assert(TQADMIN_HOST_SIZE == TQADMIN_NAME_SIZE);
  if (!valid_handle(handle) || out == nullptr || !TQAdmin_mutex_ready) return -1;
  TableLock lock;
  if (g_table[handle].type != TQADMIN_CONNECTION_FSM) return -1;
  std::memcpy(out, g_table[handle].*field, TQADMIN_NAME_SIZE);
  return 0;
}

}  // namespace

int TQAdmin_FSMHandle2Name(int handle, char* nameOut) {
  return copy_fsm_field(handle, nameOut, &TQAdminConnection::fsmName);
}

int TQAdmin_FSMHostname(int handle, char* hostOut) { return copy_fsm_field(handle, hostOut, &TQAdminConnection::host); }

bool TQAdmin_GetConnection(int handle, TQAdminConnection* out) {
  if (!valid_handle(handle) || out == nullptr) return false;
  std::optional<TableLock> lock;
  // Before the first Init there is no mutex to lock; the static table is then all zero and the
  // copy shows a free slot. The copy adds no use, so its socket number can go stale as soon as the
  // lock is released.
  if (TQAdmin_mutex_ready) lock.emplace();
  *out = g_table[handle];
  return true;
}

const char* TQAdmin_ErrorText() { return g_error_text; }

// --- port mapper requests ---------------------------------------------------------------

namespace {

// The socket of a name-service slot, or -1 with errorText set.
int name_service_socket(int handle, char* errorText) {
  // The slot is read without con_list_lock, so the caller must make sure that nobody disconnects
  // this handle until the request is done.
  if (!TQAdmin_ready) {
    set_text(errorText, "Library not initialized");
    return -1;
  }
  if (!valid_handle(handle) || g_table[handle].type != TQADMIN_CONNECTION_NAME_SERVICE) {
    set_text(errorText, "Connection type mismatch");
    return -1;
  }
  return g_table[handle].socket;
}

// The checks of the state-changing requests: -1, 1, or 0 to go on.
int check_state_change(int handle, char* errorText) {
  // A valid name-service handle is required even though the change itself is sent over another
  // connection. Missing privilege gives 1 rather than -1, and the callers pass either value on
  // unchanged.
  if (name_service_socket(handle, errorText) < 0) return -1;
  if (!TQAdmin_privileged) {
    set_text(errorText, "Permission denied");
    return 1;
  }
  return 0;
}

// One message to hostName's own port mapper, over a connection opened for
// it and closed at once. 0 with the reply in msg, or -1.
int exchange_with_host(const char* hostName, std::uint8_t* msg, char* errorText) {
  // NSConnect may return a slot already open for this host. The disconnect below then gives back
  // one use and leaves the socket open for the others.
  int handle = TQAdmin_NSConnect(hostName, errorText);
  if (handle < 0) return -1;
  int rc = pm_exchange(g_table[handle].socket, msg);
  // The text is made before the disconnect, because closing the socket could change errno.
  if (rc != 0) set_text(errorText, "%s", std::strerror(errno));
  if (TQAdmin_NSDisconnect(handle) != 0) return -1;
  return rc;
}

int map_start_stop_status(std::uint16_t status, char* errorText) {
  // The text is set on success as well, so errorText does not keep an older message.
  switch (status) {
    case kPmStatusNoFsm: set_text(errorText, "No FSM found"); return TQADMIN_ENOENT;
    case kPmStatusExists: set_text(errorText, "FSM already exists"); return TQADMIN_EEXIST;
    case kPmStatusNotConfigured: set_text(errorText, "FSM not configured"); return TQADMIN_ENOCONFIG;
    case kPmStatusNotLocal: set_text(errorText, "FSM not local"); return TQADMIN_ENOTLOCAL;
    default: set_text(errorText, "Success"); return TQADMIN_SUCCESS;
  }
}

}  // namespace

int TQAdmin_NSListFsm(int handle, int index, TQAdminFSMListRecord* record, char* errorText) {
  int sock = name_service_socket(handle, errorText);
  if (sock < 0 || record == nullptr) return -1;
  // The index travels in a 16-bit field; without this check 65536 would be sent as 0 and return
  // the first record again.
  if (index < 0 || index > 0xFFFF) {
    set_text(errorText, "%s", std::strerror(EINVAL));
    return -1;
  }
  std::uint8_t msg[kPmMessageSize];
  encode_pm_message(msg, PmFields{.type = kPmList, .index = static_cast<std::uint16_t>(index)});
  if (pm_exchange(sock, msg) != 0) {
    set_text(errorText, "%s", std::strerror(errno));
    return -1;
  }
  // A non-zero status from the port mapper means there is no record at this index, which is how
  // callers stepping through the list find its end.
  return decode_fsm_list_reply(msg, index, record) != 0 ? TQADMIN_EOF : TQADMIN_SUCCESS;
}

int TQAdmin_FSMStart(int handle, const char* fsName, const char* hostName, char* errorText) {
  if (int rc = check_state_change(handle, errorText); rc != 0) return rc;
  char own[TQADMIN_HOST_SIZE] = {};
  if (hostName == nullptr || *hostName == '\0') {
    // One byte is held back because gethostname need not terminate a name that it cuts; the
    // zero-filled array supplies the NUL.
    if (::gethostname(own, sizeof own - 1) != 0) {
      set_text(errorText, "gethostname failed -%s", std::strerror(errno));
      return -1;
    }
    hostName = own;
  }
  // Resolved before anything is sent, because the start message carries the address besides the
  // name. The host name itself is still used to open the connection.
  in_addr_t address = 0;
  if (!GetHostByName(hostName, &address)) {
    set_text(errorText, "gethostBYname failed -%s", std::strerror(errno));
    return -1;
  }
  std::uint8_t msg[kPmMessageSize];
  encode_pm_message(msg, PmFields{.type = kPmStart, .port = 0, .address = address, .name = fsName});
  if (exchange_with_host(hostName, msg, errorText) != 0) return -1;
  return map_start_stop_status(pm_status(msg), errorText);
}

int TQAdmin_FSMStopByHost(int handle, const char* fsName, const char* hostName, char* errorText) {
  clear_text(errorText);
  if (int rc = check_state_change(handle, errorText); rc != 0) return rc;
  constexpr int kMaxAddresses = 32;
  in_addr_t addresses[kMaxAddresses];
  int count = 0;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  // The null tests come first, so getaddrinfo runs only with both names given. On this path it has
  // returned no list, and nothing needs freeing.
  if (hostName == nullptr || fsName == nullptr || ::getaddrinfo(hostName, nullptr, &hints, &result) != 0) {
    set_text(errorText, "Unknown Host");
    return TQADMIN_ENOENT;
  }
  for (addrinfo* a = result; a != nullptr && count < kMaxAddresses; a = a->ai_next) {
    in_addr_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    // getaddrinfo can return one address several times, so duplicates are dropped. Addresses
    // beyond the first 32 different ones are not considered.
    if (std::find(addresses, addresses + count, address) == addresses + count) addresses[count++] = address;
  }
  ::freeaddrinfo(result);

  TQAdminFSMListRecord record;
  bool found = false;
  // Steps through the list of the port mapper behind handle until both an address of the host and
  // the FSM name match. The end of the list and a failed exchange both leave found false; the
  // bound matches the 16-bit index field.
  for (int index = 0; index <= 0xFFFF && !found; ++index) {
    if (TQAdmin_NSListFsm(handle, index, &record, errorText) != 0) break;
    found = std::find(addresses, addresses + count, record.address) != addresses + count &&
            std::strncmp(record.name, fsName, TQADMIN_NAME_SIZE) == 0;
  }
  if (!found) {
    set_text(errorText, "FSM not found");
    return TQADMIN_ENOENT;
  }
  std::uint8_t msg[kPmMessageSize];
  // The port comes from the matching list record, which is why the list is searched before the
  // stop request can be built. The address is the first one the host name resolved to.
  encode_pm_message(
      msg,
      PmFields{
          .type = kPmStop, .port = static_cast<std::uint16_t>(record.port), .address = addresses[0], .name = fsName});
  if (exchange_with_host(hostName, msg, errorText) != 0) return -1;
  return map_start_stop_status(pm_status(msg), errorText);
}

int TQAdmin_FSMActivate(int handle, const char* fsName, const char* hostName, char* errorText) {
  if (int rc = check_state_change(handle, errorText); rc != 0) return rc;
  if (hostName == nullptr) return -1;
  std::uint8_t msg[kPmMessageSize];
  encode_pm_message(msg, PmFields{.type = kPmActivate, .name = fsName});
  if (exchange_with_host(hostName, msg, errorText) != 0) return -1;
  // Only this status is treated as a failure once the exchange itself has worked.
  if (pm_status(msg) == kPmStatusNoFsm) {
    set_text(errorText, "FSM Not found");
    return TQADMIN_ENOENT;
  }
  set_text(errorText, "FSM Activated");
  return TQADMIN_SUCCESS;
}

// --- disk list ----------------------------------------------------------------------------

namespace {

struct DiskListReply {
  std::unique_ptr<std::uint8_t[]> buffer;
  std::size_t length = 0;
  bool single = false;  // type-21 form
};

// The disk-list exchange, falling back to the single-entry form for a port
// mapper that does not know type 23. 0 or -1 with errorText set.
int exchange_disk_list(int sock, int firstIndex, bool rescan, int maxCount, DiskListReply* reply, char* errorText) {
  // The rescan request shares the 16-bit index field as its top bit, so index 5 with rescan is
  // sent as 0x8005. get_disks keeps the index below 0x8000 for this reason.
  std::uint16_t index = static_cast<std::uint16_t>(firstIndex | (rescan ? kPmDiskRescanBit : 0));
  reply->buffer.reset(new std::uint8_t[kDiskListBufferSize]());
  std::uint8_t* buf = reply->buffer.get();
  encode_frame_header(buf, kDiskListRequestSize, 0, 0, 0);
  put_be16(buf + kPmOffType, kPmDiskList);
  // Tells the port mapper how many bytes of entries fit after the 40 fixed bytes: 8192 - 40 =
  // 8152. In the reply the same field holds the entry count.
  put_be16(buf + kPmOffPort, static_cast<std::uint16_t>(kDiskListBufferSize - 40));
  put_be16(buf + kPmOffIndex, index);
  put_be32(buf + kPmOffWord36, static_cast<std::uint32_t>(maxCount));
  int error = 0;
  std::uint8_t flag = 0;
  if (SendRcvMsg(sock, buf, kDiskListRequestSize, kDiskListBufferSize, &error, &flag) == 0) {
    // The top byte of this word is the frame tag and the lower 24 bits are the length: 0xC40000C8
    // gives 200. SendRcvMsg has already checked the length against the buffer.
    reply->length = get_be32(buf + 4) & kFrameMaxLength;
    return 0;
  }
  // Only this pair of flag and code leads to the older request; time-outs, closed connections and
  // other replies are reported as they are.
  if (!(flag == 255 && error == 1)) {
    set_text(errorText, "%s", std::strerror(error));
    return -1;
  }
  // The failed reply has overwritten the request, so the buffer is cleared and the header and
  // fields are written again.
  std::memset(buf, 0, kDiskListSingleBufferSize);
  encode_frame_header(buf, kDiskListRequestSize, 0, 0, 0);
  put_be16(buf + kPmOffType, kPmDiskListSingle);
  put_be16(buf + kPmOffIndex, index);
  if (SendRcvMsg(sock, buf, kDiskListRequestSize, kDiskListSingleBufferSize, &error) != 0) {
    set_text(errorText, "message not supported");
    return -1;
  }
  reply->length = get_be32(buf + 4) & kFrameMaxLength;
  reply->single = true;
  return 0;
}

int get_disks(int handle, int firstIndex, bool rescan, int maxCount, TQAdminDiskRecord* records, int* countOut,
              std::uint32_t* generationInOut, char* errorText) {
  int sock = name_service_socket(handle, errorText);
  if (sock < 0) return -1;
  // records may be null only when maxCount is 0, which is how TQAdmin_NSRefreshDisks asks for a
  // rescan without wanting entries.
  if (firstIndex < 0 || firstIndex >= kPmDiskRescanBit || maxCount < 0 || (maxCount > 0 && records == nullptr)) {
    set_text(errorText, "%s", std::strerror(EINVAL));
    return -1;
  }
  DiskListReply reply;
  if (exchange_disk_list(sock, firstIndex, rescan, maxCount, &reply, errorText) != 0) return -1;
  const std::uint8_t* buf = reply.buffer.get();
  // A non-zero status means there are no disks from this index on. The count becomes 0, while the
  // records and the generation are left alone.
  if (pm_status(buf) != 0) {
    if (countOut != nullptr) *countOut = 0;
    return TQADMIN_EOF;
  }
  int count = 0;
  // Stays 0 for the single form, from which no generation is taken.
  std::uint32_t generation = 0;
  if (reply.single) {
    TQAdminDiskRecord record;
    if (decode_single_disk_reply(buf, reply.length, &record) != 0) {
      set_text(errorText, "%s", std::strerror(EINVAL));
      return -1;
    }
    if (maxCount > 0) {
      records[0] = record;
      count = 1;
    }
  } else {
    // Decode into a copy so that a malformed reply leaves the caller's
    // records as they were. Entries are at least 40 bytes long, which
    // bounds what a reply of this length can hold.
    std::size_t fit = (reply.length - std::min(reply.length, kDiskEntryFixedSize)) / kDiskEntryFixedSize;
    // For a reply of 200 bytes, fit is (200 - 40) / 40 = 4. With a stated count of 6 and maxCount
    // 10, wanted is 6 and the reply is refused before any memory is reserved; with maxCount 3,
    // wanted is 3 and decoding goes on.
    int wanted = std::min<int>(get_be16(buf + kPmOffPort), maxCount);
    if (static_cast<std::size_t>(wanted) > fit) {
      set_text(errorText, "%s", std::strerror(EINVAL));
      return -1;
    }
    std::vector<TQAdminDiskRecord> decoded(static_cast<std::size_t>(wanted));
    if (decode_disk_list_reply(buf, reply.length, wanted, decoded.data(), &count) != 0) {
      set_text(errorText, "%s", std::strerror(EINVAL));
      return -1;
    }
    std::copy(decoded.begin(), decoded.begin() + count, records);
    generation = get_be32(buf + kPmOffAddress);
  }
  int result = TQADMIN_SUCCESS;
  if (generationInOut != nullptr) {
    // Index 0 starts a new listing and just stores the generation. Later calls compare: if 7 was
    // stored and the reply says 8, then 8 is stored and TQADMIN_CHANGED returned, with the records
    // and count still delivered.
    if (firstIndex == 0) {
      *generationInOut = generation;
    } else if (*generationInOut != generation) {
      *generationInOut = generation;
      result = TQADMIN_CHANGED;
    }
  }
  if (countOut != nullptr) *countOut = count;
  return result;
}

}  // namespace

int TQAdmin_NSGetDisks(int handle, int firstIndex, int maxCount, TQAdminDiskRecord* records, int* countOut,
                       std::uint32_t* generationInOut, char* errorText) {
  return get_disks(handle, firstIndex, false, maxCount, records, countOut, generationInOut, errorText);
}

int TQAdmin_NSGetDisk(int handle, int index, TQAdminDiskRecord* record, char* errorText) {
  int count = 0;
  int result = get_disks(handle, index, false, 1, record, &count, nullptr, errorText);
  // An exchange that worked but brought no entry is reported as the end of the list, so
  // TQADMIN_SUCCESS always means that record was filled.
  if (result == TQADMIN_SUCCESS && count == 0) return TQADMIN_EOF;
  return result;
}

int TQAdmin_NSRefreshDisks(int handle) {
  int count = 0;
  // Only a negative result counts as failure; maxCount 0 means no entry is copied out.
  return get_disks(handle, 0, true, 0, nullptr, &count, nullptr, nullptr) < 0 ? -1 : 0;
}

// --- FSM requests -----------------------------------------------------------------------------

namespace {

// The socket of an FSM slot, or -1.
int fsm_socket(int handle) {
  if (!valid_handle(handle) || g_table[handle].type != TQADMIN_CONNECTION_FSM) return -1;
  return g_table[handle].socket;
}

// Starts a request of `length` bytes in msgbuf (all zero past the header).
std::uint8_t* begin_request(std::size_t length) {
  // Must run before the caller writes its fields, since it clears what the last reply left in
  // msgbuf. The 24 header bytes are filled in later by fsm_exchange.
  std::memset(msgbuf, 0, length);
  return msgbuf;
}

// Sends the request in msgbuf; on success *replyLength is the reply's length.
int fsm_exchange(int sock, std::uint8_t code, std::size_t length, int* error, std::size_t* replyLength) {
  // Each request takes a new message number, so a repeated request is never sent under the old
  // one. The reply lands in msgbuf, and its fields must be decoded before the next begin_request.
  encode_frame_header(msgbuf, static_cast<std::uint32_t>(length), kFsmRequestClass, code, next_message_number());
  if (SendRcvMsg(sock, msgbuf, length, sizeof msgbuf, error) != 0) return -1;
  *replyLength = get_be32(msgbuf + 4) & kFrameMaxLength;
  return 0;
}

int volume_status(int sock, TQAdminFSMStatus* status, std::uint16_t* flags) {
  // This request has no payload: the 24 header bytes with the volume status code are all that is
  // sent.
  begin_request(kFrameHeaderSize);
  int error = 0;
  std::size_t length = 0;
  if (fsm_exchange(sock, kFsmVolumeStatus, kFrameHeaderSize, &error, &length) != 0) return -1;
  return decode_fsm_status(msgbuf, length, status, flags) == 0 ? 0 : -1;
}

}  // namespace

int TQAdmin_FSMStat(int handle, TQAdminFSMStatus* statusOut) {
  int sock = fsm_socket(handle);
  if (sock < 0 || statusOut == nullptr) return -1;
  // Filled locally and copied at the end, so the caller's structure keeps its contents when the
  // request or the decoding fails.
  TQAdminFSMStatus status;
  if (volume_status(sock, &status, nullptr) != 0) return -1;
  *statusOut = status;
  return 0;
}

int TQAdmin_StripeGroupStat(int handle, int index, TQAdminStripeGroup* recordOut) {
  int sock = fsm_socket(handle);
  if (sock < 0 || recordOut == nullptr) return -1;
  TQAdminFSMStatus status;
  std::uint16_t flags = 0;
  // The status is fetched first because its flags tell which stripe group request this FSM
  // supports. With bit 12 set (0x1000) the 64-bit form is asked for, and the decoder has to be
  // told the same choice.
  if (volume_status(sock, &status, &flags) != 0) return -1;
  bool form64 = (flags & kFsmStatusHasStripeGroup64) != 0;
  put_be32(begin_request(kFsmIndexRequestSize) + 24, static_cast<std::uint32_t>(index));
  int error = 0;
  std::size_t length = 0;
  if (fsm_exchange(sock, form64 ? kFsmStripeGroupStatus64 : kFsmStripeGroupStatus32, kFsmIndexRequestSize, &error,
                   &length) != 0)
    return -1;
  TQAdminStripeGroup group;
  if (decode_stripe_group(msgbuf, length, form64, index, &group) != 0) return -1;
  *recordOut = group;
  return 0;
}

int TQAdmin_GetClientList(int handle, std::vector<TQAdminClient>* clientsOut) {
  // Any open connection will do; a free slot has no socket.
  if (!valid_handle(handle) || g_table[handle].type == TQADMIN_CONNECTION_FREE || clientsOut == nullptr) return -1;
  int sock = g_table[handle].socket;
  // Client indexes are 16-bit on the FSM's side: an FSM that answers beyond
  // that would keep the list going for ever.
  constexpr std::uint32_t kIndexLimit = 0x10000;
  std::vector<TQAdminClient> clients;
  for (std::uint32_t index = 0;; ++index) {
    int error = 0;
    std::size_t length = 0;
    // Indexes 0 to 65535 are asked for; reaching 65536 fails with EOVERFLOW instead of sending
    // another request.
    if (index == kIndexLimit) {
      error = EOVERFLOW;
    } else {
      put_be32(begin_request(kFsmIndexRequestSize) + 24, index);
      if (fsm_exchange(sock, kFsmConnectedClient, kFsmIndexRequestSize, &error, &length) == 0) {
        TQAdminClient client;
        bool empty = false;
        if (decode_client(msgbuf, length, static_cast<int>(index), &client, &empty) != 0) {
          error = EINVAL;
        } else {
          // Empty slots are skipped and the walk goes on, so gaps do not end the list. Slot 0 is
          // kept even when it is empty.
          if (index != 0 && empty) continue;
          try {
            // Room is added 20 entries at a time, giving capacities of 20, 40, 60. A failed
            // allocation surfaces here as bad_alloc and is caught below.
            if (clients.size() == clients.capacity()) clients.reserve(clients.capacity() + 20);
            clients.push_back(client);
          } catch (const std::bad_alloc&) {
            // The library runs inside the host: no memory fails this call, never the process.
            std::snprintf(g_error_text, sizeof g_error_text, "Who failed - Out of memory");
            return -1;
          }
          continue;
        }
      } else if (error == ENOENT) {
        // ENOENT is the normal end of the list. Any other error discards the clients gathered so
        // far and leaves *clientsOut as it was.
        break;
      }
    }
    std::snprintf(g_error_text, sizeof g_error_text, "Who failed - %s", std::strerror(error));
    return -1;
  }
  *clientsOut = std::move(clients);
  return static_cast<int>(clientsOut->size());
}

namespace {

struct QuotaRequest {
  QuotaOperation operation;
  const char* name;
  // Also decides whether the limit fields are written; blockSize must not be 0 when this is set,
  // since the limits are divided by it.
  const TQAdminQuota* limits;  // set only
  std::uint32_t blockSize;
};

// One quota record exchange: 0 with the reply, or the exchange's error
// code (never 0).
int quota_exchange(int sock, const QuotaRequest& request, QuotaReply* reply) {
  std::uint8_t* msg = begin_request(kFsmQuotaRequestSize);
  put_be32(msg + 24, request.operation);
  if (request.limits != nullptr) {
    put_be32(msg + 28, request.limits->timeLimit);
    // Limits are sent in whole blocks and the division rounds down: 10000 bytes at a block size of
    // 4096 go out as 2 blocks, which is 8192 bytes.
    put_be64(msg + 32, request.limits->hardLimit / request.blockSize);
    put_be64(msg + 40, request.limits->softLimit / request.blockSize);
  }
  // At most 255 characters are copied into the 256 bytes from offset 48 to the end of the 304-byte
  // request, so the last byte stays the NUL written by begin_request.
  if (request.name != nullptr) std::memcpy(msg + 48, request.name, strnlen(request.name, TQADMIN_NAME_SIZE - 1));
  int error = 0;
  std::size_t length = 0;
  // The fallback to -1 keeps a failed exchange from being returned as 0, which callers take as
  // success.
  if (fsm_exchange(sock, kFsmQuotaRecord, kFsmQuotaRequestSize, &error, &length) != 0) return error != 0 ? error : -1;
  if (decode_quota_reply(msgbuf, length, reply) != 0) return EINVAL;
  return 0;
}

void fill_quota(const QuotaReply& reply, std::uint32_t blockSize, std::int32_t type, const char* name,
                TQAdminQuota* record) {
  // Built in a local and assigned last, so name may point into *record. Block counts are turned
  // back into bytes: 3 blocks of 4096 give 12288.
  TQAdminQuota q{};
  std::snprintf(q.name, sizeof q.name, "%s", name);
  q.type = type;
  q.amountUsed = reply.usedBlocks * blockSize;
  q.hardLimit = reply.hardBlocks * blockSize;
  q.softLimit = reply.softBlocks * blockSize;
  q.timeLimit = reply.timeLimit;
  q.timeRemaining = reply.timeRemaining;
  *record = q;
}

int list_quotas(int handle, bool group, TQAdminQuota* record) {
  int sock = fsm_socket(handle);
  if (sock < 0 || record == nullptr) return -1;
  if (!TQAdmin_privileged) return TQADMIN_EPERM;
  TQAdminFSMStatus status;
  if (volume_status(sock, &status, nullptr) != 0) return -1;
  char previous[TQADMIN_NAME_SIZE];
  // The record's name on entry is the position in the list: the FSM is asked for the entry after
  // it. Passing the returned record back in therefore steps through the list.
  std::snprintf(previous, sizeof previous, "%.*s", TQADMIN_NAME_SIZE - 1, record->name);
  QuotaReply reply;
  QuotaRequest request{group ? kQuotaNextGroup : kQuotaNextUser, previous, nullptr, status.blockSize};
  if (int rc = quota_exchange(sock, request, &reply); rc != 0) return rc;
  if (reply.status == kQuotaStatusNoMore) return TQADMIN_EOF;
  if (reply.status != 0) return static_cast<int>(reply.status);
  std::int32_t type = group ? TQADMIN_QUOTA_GROUP : TQADMIN_QUOTA_USER;
  // A reply without a name still carries usage and limits, so the record is filled under the
  // placeholder name. The non-zero result tells the caller that the name is not a real one.
  if (reply.name[0] == '\0') {
    fill_quota(reply, status.blockSize, type, "????", record);
    return kQuotaStatusNoRecord;
  }
  fill_quota(reply, status.blockSize, type, reply.name, record);
  return 0;
}

int get_or_set_quota(int handle, bool group, bool set, const char* name, TQAdminQuota* record) {
  int sock = fsm_socket(handle);
  if (sock < 0 || record == nullptr || name == nullptr) return -1;
  // Reading a quota needs no privilege; changing one does, and the refusal comes before anything
  // is sent.
  if (set && !TQAdmin_privileged) return TQADMIN_EPERM;
  TQAdminFSMStatus status;
  if (volume_status(sock, &status, nullptr) != 0) return -1;
  // Limits travel in blocks; without a block size there is nothing to send.
  if (set && status.blockSize == 0) return -1;
  QuotaOperation operation = set ? (group ? kQuotaSetGroup : kQuotaSetUser) : (group ? kQuotaGetGroup : kQuotaGetUser);
  QuotaReply reply;
  // For a set, record supplies the limits to send and is then overwritten with the values in the
  // FSM's reply, so the caller sees what the FSM reports.
  QuotaRequest request{operation, name, set ? record : nullptr, status.blockSize};
  if (int rc = quota_exchange(sock, request, &reply); rc != 0) return rc;
  // A missing record can show up in either field, so both are tested before other statuses are
  // passed on as they are.
  if (reply.result != 1 || reply.status == kQuotaStatusNoRecord) return TQADMIN_ENOENT;
  if (reply.status != 0) return static_cast<int>(reply.status);
  char asked[TQADMIN_NAME_SIZE];
  std::snprintf(asked, sizeof asked, "%.*s", TQADMIN_NAME_SIZE - 1, name);
  fill_quota(reply, status.blockSize, group ? TQADMIN_QUOTA_GROUP : TQADMIN_QUOTA_USER, asked, record);
  return 0;
}

}  // namespace

// The public quota calls differ only in the flags passed to list_quotas and get_or_set_quota; for
// the latter the first flag selects group over user and the second set over get.
int TQAdmin_ListUserQuotas(int handle, TQAdminQuota* recordInOut) { return list_quotas(handle, false, recordInOut); }
int TQAdmin_ListGroupQuotas(int handle, TQAdminQuota* recordInOut) { return list_quotas(handle, true, recordInOut); }

int TQAdmin_GetUserQuota(int handle, const char* name, TQAdminQuota* recordOut) {
  return get_or_set_quota(handle, false, false, name, recordOut);
}
int TQAdmin_GetGroupQuota(int handle, const char* name, TQAdminQuota* recordOut) {
  return get_or_set_quota(handle, true, false, name, recordOut);
}
int TQAdmin_SetUserQuota(int handle, const char* name, TQAdminQuota* recordInOut) {
  return get_or_set_quota(handle, false, true, name, recordInOut);
}
int TQAdmin_SetGroupQuota(int handle, const char* name, TQAdminQuota* recordInOut) {
  return get_or_set_quota(handle, true, true, name, recordInOut);
}
