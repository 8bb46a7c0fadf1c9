// Notification settings, their validation, the localized message texts and
// the delivery of messages through postconf and the mail program.
#include "common/talmo_email.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "keelhub/libkeelhubcommon.h"
#include "platform/paths.h"
#include "platform/plist/xml.h"

namespace {

// The paths here are passed through platform::system_path where they are used, so they name places
// under the current root.
constexpr const char* kSettingsPath = "/Library/Filesystems/Vorn/config/notifications.plist";
constexpr const char* kBundlePath = "/usr/share/keelhubd/bundles/keelhub_talmofss.bundle";
constexpr const char* kStringTable = "/Resources/Localizable.plist";
constexpr const char* kPostconfPath = "/usr/sbin/postconf";
constexpr const char* kMailPath = "/usr/bin/mail";

// A longer pager text keeps 157 characters and gets "..." appended, which makes 160 again. Change
// the two numbers together.
constexpr std::size_t kPagerLimit = 160;
constexpr std::size_t kPagerKept = 157;

// --- the string table --------------------------------------------------------

// Loaded once per table path; a test or kzfail under another root loads again.
struct StringTable {
  // Guards the three fields below. GetBackendLocalizedString holds it through both the loading and
  // the lookup.
  std::mutex mutex;
  // The file the strings came from. When the wanted path differs from it, the table is read again.
  std::string path;
  // Also set after a failed read, so an unreadable table is not tried again on each lookup.
  bool loaded = false;
  plist::Value strings;
};

// The table is built on the first call, and the language makes that construction happen once even
// when threads race for it.
StringTable& string_table() {
  static StringTable table;
  return table;
}

// --- this computer's names and addresses -------------------------------------

bool same_address(const std::string& a, const std::string& b) {
  // Addresses are compared in binary form, so "::1" equals "0:0:0:0:0:0:0:1". The IPv6 size is
  // large enough for either family.
  unsigned char ab[sizeof(in6_addr)];
  unsigned char bb[sizeof(in6_addr)];
  for (int family : {AF_INET, AF_INET6}) {
    // Both texts must parse in the same family. An IPv4 and an IPv6 address, or a host name on
    // either side, end in false.
    if (inet_pton(family, a.c_str(), ab) == 1 && inet_pton(family, b.c_str(), bb) == 1) {
      return std::memcmp(ab, bb, family == AF_INET ? sizeof(in_addr) : sizeof(in6_addr)) == 0;
    }
  }
  return false;
}

// Joins the addresses from get_host_ips with those of the interfaces. Duplicates do no harm, since
// the caller only looks for one match, and when getifaddrs fails the first group is still
// returned.
std::vector<std::string> interface_addresses() {
  std::vector<std::string> out = get_host_ips();
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    // An interface can be listed without an address, and the family must not be read through a
    // null pointer.
    if (!i->ifa_addr) continue;
    char text[INET6_ADDRSTRLEN] = {};
    const int family = i->ifa_addr->sa_family;
    const void* addr = nullptr;
    if (family == AF_INET) addr = &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr;
    if (family == AF_INET6) addr = &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    // addr is still null for families other than IPv4 and IPv6, and such entries are left out.
    if (addr && inet_ntop(family, addr, text, sizeof text)) out.emplace_back(text);
  }
  // The list belongs to this function. The texts in out are copies and outlive it.
  freeifaddrs(list);
  return out;
}

std::vector<std::string> host_names() {
  std::vector<std::string> names = {"localhost"};
  char buf[256] = {};
  // Passing one byte less than the zeroed buffer holds keeps a terminating zero even if the name
  // is cut off.
  if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return names;
  const std::string host = buf;
  names.push_back(host);
  // Without a dot, find gives npos and the whole name is taken. A host "fs1.lan" yields
  // "localhost", "fs1.lan", "fs1" and "fs1.local"; a host "fs1" yields no separate short name.
  const std::string short_name = host.substr(0, host.find('.'));
  if (short_name != host) names.push_back(short_name);
  names.push_back(short_name + ".local");  // the mDNS name
  // No name service lookups: kzfail must not wait on an unreachable DNS
  // server while a volume fails over.
  return names;
}

// --- mail program ---------------------------------------------------------------

std::string root_home() {
  // The passwd record lies in storage that later lookups may overwrite, so the directory is copied
  // into the returned string at once. A missing record or an empty directory falls back to
  // "/root".
  if (const passwd* pw = getpwnam("root"); pw && pw->pw_dir && pw->pw_dir[0]) return pw->pw_dir;
  return "/root";
}

// Appends each acceptable address of the "Addresses" elements to the e-mail
// or the pager list, and each refused one to refused.
void collect_recipients(const plist::Array& addresses, std::string& email_list, std::string& pager_list,
                        std::vector<std::string>& refused) {
  static const char* fn = "send_notification_email_with_info";
  for (const plist::Value& element : addresses) {
    const plist::Value* email = element.get("email");
    // Such an entry is skipped without going into refused, so by itself it does not make the
    // sending fail.
    if (!email || !email->is_string()) {
      NLog("%s: No email address, skipping.  Must be blank uid only entry", fn);
      continue;
    }
    const std::string& address = *email->string_if();
    if (!talmo::email::is_single_mail_address(address)) {
      NError("%s: Refusing address '%@': it could be read as an option or as several addresses", fn, address);
      refused.push_back(address);
      continue;
    }
    // An address goes to exactly one of the lists, chosen by "page". The comma can serve as
    // separator because is_single_mail_address turns away addresses that contain one.
    std::string& list = plist::truth_of(element.get("page")) ? pager_list : email_list;
    if (!list.empty()) list += ",";
    list += address;
  }
}

// Shortens a program's error output for a reason text: leading line breaks are skipped, the text
// up to the next break is kept, and more than 200 bytes are cut and marked with "...". Text of
// line breaks alone gives "".
std::string first_line(const std::string& text) {
  const std::size_t start = text.find_first_not_of("\r\n");
  if (start == std::string::npos) return "";
  const std::size_t end = text.find_first_of("\r\n", start);
  std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  constexpr std::size_t kMax = 200;
  if (line.size() > kMax) line = line.substr(0, kMax) + "...";
  return line;
}

// One run of a program: its status and its error output.
struct ProgramRun {
  // The exit status. program_failure reads -1 as a program that could not be started.
  int status = 0;
  std::string error;
};

// Builds a text such as "postconf exited with status 1: " followed by the first line of the error
// output. The colon part is left out when there was no such output.
std::string program_failure(const std::string& what, const ProgramRun& run) {
  std::string text =
      run.status == -1 ? what + " could not be run" : what + " exited with status " + std::to_string(run.status);
  if (const std::string line = first_line(run.error); !line.empty()) text += ": " + line;
  return text;
}

// Runs the mail program once for a whole list: recipients is a single argument with commas between
// the addresses. A null sender adds no -r option. The message text is handed over as the program's
// input, not as an argument.
ProgramRun run_mail(const std::string& subject, const std::string& recipients, const std::string* sender,
                    const std::string& body, bool is_pager) {
  static const char* fn = "_send_notification_email";
  const std::string program = platform::system_path(kMailPath);
  // bsd-mailx reads -f as "open a mailbox"; its sender option is -r.
  std::vector<std::string> arguments = {"-s", subject, recipients};
  std::string from_text;
  if (sender) {
    arguments.insert(arguments.end(), {"-r", *sender});
    from_text = "-r " + *sender;
  }
  const std::map<std::string, std::string> environment = {
      {"HOME", root_home()}, {"SHELL", "/bin/sh"}, {"MAIL", "/var/mail/root"}};
  // Only the body is shortened for pagers; the subject is passed on as given.
  const std::string text = is_pager ? talmo::email::pager_body(body) : body;

  NLog("%s: About to call %@ '-s %@' '%@' '%@' < {%@}", fn, program, subject, recipients, from_text, text);
  std::string output;
  ProgramRun run;
  run.status = launch_task_with_input_and_environment(program, arguments, text, environment, &output, &run.error);
  NLog("%s: %@ output: (%@)[%u] error: (%@)[%u] status: %d", fn, program, output, static_cast<unsigned>(output.size()),
       run.error, static_cast<unsigned>(run.error.size()), run.status);
  return run;
}

// Turns a run into one status. A program that exits with 0 but wrote to its error output still
// counts as a complaint, so the result can be non-zero although the mail was accepted.
int mail_result(const ProgramRun& run) {
  if (run.status != 0) return run.status;
  return run.error.empty() ? 0 : kStatusMailProgramComplained;
}

}  // namespace

// --- settings ---------------------------------------------------------------------

std::optional<plist::Value> notifications_dictionary() {
  // An unreadable file and a file whose top value is not a dictionary end alike in nullopt, so
  // callers may use get on the result directly.
  std::optional<plist::Value> settings = plist::read_file(platform::system_path(kSettingsPath));
  if (!settings || !settings->is_dictionary()) {
    NLog("notifications_dictionary: No notifications dictionary.");
    return std::nullopt;
  }
  return settings;
}

int validate_notifications_dict(const plist::Value* settings) {
  static const char* fn = "validate_notifications_dict";
  if (!settings || !settings->is_dictionary()) {
    NLog("%s: No notifications file.  This is OK if there are no settings, otherwise it's an error.", fn);
    return kStatusNotificationSettingsInvalid;
  }
  // The checks in their order: (container, key, type test, type's name).
  using Test = bool (plist::Value::*)() const;
  // One row per rule. A null container means the key sits at the top level; otherwise it is looked
  // up inside that section.
  struct Check {
    const char* container;
    const char* key;
    Test test;
    const char* kind;
  };
  // The order matters: the rows for the sections come first, so when a row names a container, that
  // section is already known to be a dictionary and holder cannot be null.
  static const Check checks[] = {
      {nullptr, "ServerSettings", &plist::Value::is_dictionary, "dictionary"},
      {nullptr, "Addresses", &plist::Value::is_array, "array"},
      {nullptr, "Conditions", &plist::Value::is_dictionary, "dictionary"},
      {"Conditions", "FreeSpaceThreshold", &plist::Value::is_number, "number"},
      {"Conditions", "ExceededSoftQuota", &plist::Value::is_number, "number"},
      {"Conditions", "FibreFailure", &plist::Value::is_number, "number"},
      {"Conditions", "ControllerFailover", &plist::Value::is_number, "number"},
      {"ServerSettings", "ServerAddress", &plist::Value::is_string, "string"},
      {"ServerSettings", "EmailAddress", &plist::Value::is_string, "string"},
  };
  for (const Check& c : checks) {
    const plist::Value* holder = c.container ? settings->get(c.container) : settings;
    const plist::Value* v = holder->get(c.key);
    // The first failed check ends the validation, so the log names one problem at a time. A
    // missing key fails like a mistyped one.
    if (!v || !(v->*c.test)()) {
      // The article follows the kind's first letter: "an array", but "a number".
      NError("%s: %s is not a%s %s in the notifications config file", fn, c.key, c.kind[0] == 'a' ? "n" : "", c.kind);
      return kStatusNotificationSettingsInvalid;
    }
  }
  return 0;
}

// --- localized texts ------------------------------------------------------------

std::string GetBackendLocalizedString(std::string_view key) {
  StringTable& table = string_table();
  const std::string path = platform::system_path(kBundlePath) + kStringTable;
  std::lock_guard<std::mutex> lock(table.mutex);
  // Reads the file on the first call and again when the root, and with it the path, has changed.
  // Other calls use the strings in memory.
  if (!table.loaded || table.path != path) {
    std::string reason;
    std::optional<plist::Value> strings = plist::read_file(path, &reason);
    if (!strings || !strings->is_dictionary()) {
      NLog("GetBackendLocalizedString: Cannot read the string table %@ (%@)", path, reason);
      // An empty dictionary stands in for the unreadable table, so each lookup finds nothing and
      // returns its key.
      strings = plist::Value(plist::Dictionary{});
    }
    table.strings = std::move(*strings);
    table.path = path;
    table.loaded = true;
  }
  // A key without a text is returned itself, so a message never ends up blank for want of a
  // translation. The result is a copy made while the lock is held.
  const plist::Value* text = table.strings.get(key);
  return text && text->is_string() ? *text->string_if() : std::string(key);
}

// --- sending ------------------------------------------------------------------------

int send_notification_email_with_info(const std::string& subject, const std::string& body,
                                      const plist::Value* settings) {
  // Callers of this form get the status alone; the reasons and whether anyone was reached are in
  // the SendOutcome of talmo::email.
  return talmo::email::send_with_info(subject, body, settings).status;
}

int send_notification_email(const std::string& subject, const std::string& body) {
  return talmo::email::send(subject, body).status;
}

int _send_notification_email(const std::string& subject, const std::string& recipients, const std::string* sender,
                             const std::string& body, bool is_pager) {
  return mail_result(run_mail(subject, recipients, sender, body, is_pager));
}

int handle_failover_email_notification(const char* previous, const char* controller, const char* volume) {
  static const char* fn = "handle_failover_email_notification";
  // Constructing a std::string from a null pointer is undefined, so absent names become empty
  // texts.
  const std::string previous_text = previous ? previous : "";
  const std::string controller_text = controller ? controller : "";
  const std::string volume_text = volume ? volume : "";
  std::optional<plist::Value> settings = notifications_dictionary();
  // No settings means nobody asked for mail, which counts as success. Settings that are there but
  // incomplete are an error below.
  if (!settings) {
    NLog("%s: No notification dictionary, no notification needed", fn);
    return 0;
  }
  if (int invalid = validate_notifications_dict(&*settings); invalid != 0) {
    NError("%s: Dictionary is missing or invalid", fn);
    return invalid;
  }
  // The chained get relies on the validation above, which made sure that "Conditions" is a
  // dictionary holding this key.
  if (!plist::truth_of(settings->get("Conditions")->get("ControllerFailover"))) {
    NLog(
        "%s: Failover of volume %s onto controller %s.  Admin has not specified e-mail notification for this event.  "
        "Ignoring.",
        fn, volume_text, controller_text);
    return 0;
  }
  NLog("%s: Failover of volume %s onto controller %s.  Attempting to send e-mail.", fn, volume_text, controller_text);
  // The volume came back on the controller that served it before.
  const bool restart = talmo::email::names_this_computer(previous_text);
  const std::string subject = FormatBackendLocalizedString(
      restart ? "kVolumeRestartSubjectString" : "kVolumeFailoverSubjectString", volume_text.c_str());
  const std::string body = FormatBackendLocalizedString(
      restart ? "kVolumeRestartBodyString" : "kVolumeFailoverBodyString", volume_text.c_str(), controller_text.c_str());
  // This reads the settings file again; the settings checked above are not handed on.
  return send_notification_email(subject, body);
}

// --- checks ------------------------------------------------------------------------------

namespace talmo::email {

// Sets the relay host first and sends afterwards, so the messages go out under the new setting. A
// failure at one step is recorded and the next steps still run, except that without any address
// entry nothing is sent.
SendOutcome send_with_info(const std::string& subject, const std::string& body, const plist::Value* settings) {
  static const char* fn = "send_notification_email_with_info";
  // Called for its log lines only. The result is not used, so a missing "Conditions" key, for
  // example, does not stop the message.
  validate_notifications_dict(settings);
  SendOutcome outcome;
  std::vector<std::string> reasons;
  // The first non-zero status wins; every failure is named in the reason.
  auto fail = [&](int status, std::string reason) {
    // If postconf fails with 1 and mail then with 75, the status is 1 and the reason names both,
    // joined by "; ". The order of the fail calls therefore decides the status.
    if (outcome.status == 0) outcome.status = status;
    reasons.push_back(std::move(reason));
  };
  auto finish = [&]() {
    for (const std::string& r : reasons) outcome.reason += (outcome.reason.empty() ? "" : "; ") + r;
    return outcome;
  };

  const plist::Value none;
  // Both branches are existing objects, so the reference binds to one of them without a copy. That
  // is why none must be a named variable living as long as server.
  const plist::Value& server = settings && settings->get("ServerSettings") ? *settings->get("ServerSettings") : none;
  const std::string server_address = server.string_at("ServerAddress");
  const std::string sender = server.string_at("EmailAddress");
  NLog("%s: got server address '%@', email from Address '%@'", fn, server_address, sender);

  // The relay host becomes a line of the mail system's configuration, so only
  // a plain host name or address may go there.
  if (server_address.empty() || is_valid_relay_host(server_address)) {
    // An empty address writes "relayhost=", which clears an earlier relay. Otherwise "mail.lan"
    // becomes "relayhost=[mail.lan]", where the brackets tell Postfix to use that host without an
    // MX lookup.
    const std::string relay = server_address.empty() ? "relayhost=" : "relayhost=[" + server_address + "]";
    const std::string postconf = platform::system_path(kPostconfPath);
    std::string output;
    ProgramRun run;
    run.status = launch_task(postconf, {"-e", relay}, &output, &run.error);
    NLog("%s: %@ output: (%@) error: (%@) status: %d", fn, postconf, output, run.error, run.status);
    // A failed postconf does not end the sending; mail is still tried with the relay setting in
    // place.
    if (run.status != 0) fail(run.status, program_failure("postconf", run));
  } else {
    NError("%s: Refusing server address '%@': not a host name or address; the relay host is left as it was", fn,
           server_address);
    fail(kStatusNotificationSettingsInvalid, "server address '" + server_address + "' is not a host name or address");
  }

  const plist::Value* addresses = settings ? settings->get("Addresses") : nullptr;
  const plist::Array* elements = addresses ? addresses->array_if() : nullptr;
  if (!elements || elements->empty()) {
    NError("%s: No e-mail addresses?", fn);
    // Set directly and not through fail, so it replaces a status that postconf left. The reason
    // goes to the front too: "no recipients; postconf exited with status 1".
    outcome.status = kStatusNotificationSettingsInvalid;
    reasons.insert(reasons.begin(), settings ? "no recipients" : "no notification settings");
    return finish();
  }

  std::string email_list;
  std::string pager_list;
  // A refused address or sender still lets the others get the message; the
  // refusal is reported after every other failure.
  std::vector<std::string> refused;
  collect_recipients(*elements, email_list, pager_list, refused);

  // An empty sender leaves mail its default one: "-r ''" would write an
  // empty From header and a null envelope sender.
  const std::string* from = nullptr;
  bool sender_refused = false;
  if (!sender.empty()) {
    if (is_single_mail_address(sender)) {
      from = &sender;
    } else {
      NError("%s: Refusing sender address '%@': it could be read as an option or as several addresses", fn, sender);
      sender_refused = true;
    }
  }

  struct Run {
    // A reference to one of the two lists above, which must be complete before the loop builds
    // these rows.
    const std::string& list;
    bool is_pager;
    const char* what;
    const char* log;
  };
  for (const Run& r : {Run{email_list, false, "e-mail", "%s: Error %d sending e-mail notification '%@' to '%@'"},
                       Run{pager_list, true, "pager", "%s: Error %d sending e-pager notification '%@' to '%@'"}}) {
    // Without this, mail would be started with an empty recipient argument.
    if (r.list.empty()) continue;
    const ProgramRun run = run_mail(subject, r.list, from, body, r.is_pager);
    // One accepted run is enough, even if mail also wrote a warning, so reached can be true
    // together with a non-zero status.
    if (run.status == 0) outcome.reached = true;
    if (const int result = mail_result(run); result != 0) {
      NError(r.log, fn, result, subject, r.list);
      const std::string what = std::string("mail to the ") + r.what + " recipients " + r.list;
      // A zero exit status gets here only through error output, which is reported as a warning;
      // other cases are described as a failed run.
      fail(result, run.status == 0 ? what + " warned: " + first_line(run.error) : program_failure(what, run));
    }
  }
  // Holds when each entry lacked an address. If some were refused, the loop below names them one
  // by one instead.
  if (email_list.empty() && pager_list.empty() && refused.empty()) {
    fail(kStatusNotificationSettingsInvalid, "no recipient has an e-mail address");
  }
  for (const std::string& address : refused) {
    fail(kStatusNotificationSettingsInvalid, "recipient '" + address + "' refused: not one mail address");
  }
  if (sender_refused) fail(kStatusNotificationSettingsInvalid, "sender '" + sender + "' refused: not one mail address");
  return finish();
}

SendOutcome send(const std::string& subject, const std::string& body) {
  std::optional<plist::Value> settings = plist::read_file(platform::system_path(kSettingsPath));
  // Settings that cannot be read are passed on as null, which ends as "no notification settings".
  return send_with_info(subject, body, settings ? &*settings : nullptr);
}

namespace {

// A boolean of the settings: a boolean, the number 0 or 1, or "YES"/"NO" when
// text is allowed.
bool is_settings_boolean(const plist::Value& v, bool text_allowed) {
  if (v.is_bool()) return true;
  if (v.is_integer() || v.is_real()) {
    // A value that does not convert becomes -1 and fails the test. The number 1.0 passes, 0.5 does
    // not.
    const double d = v.as_double().value_or(-1);
    return d == 0.0 || d == 1.0;
  }
  if (const std::string* s = v.string_if(); s && text_allowed) return *s == "YES" || *s == "NO";
  return false;
}

}  // namespace

// Returns a text for the first problem found, or nullopt. Unlike validate_notifications_dict, it
// accepts missing sections and keys and judges only what is present, but it also looks at the
// values themselves.
std::optional<std::string> notification_settings_problem(const plist::Value& settings) {
  if (!settings.is_dictionary()) return "the notification settings are not a dictionary";
  for (const char* key : {"ServerSettings", "Addresses", "Conditions"}) {
    const plist::Value* v = settings.get(key);
    // Later steps rest on this: once a section passes, it is absent or has the right type, so
    // array_if on "Addresses" below is not null.
    const bool ok = !v || (std::string_view(key) == "Addresses" ? v->is_array() : v->is_dictionary());
    if (!ok)
      return std::string(key) + " is not " + (std::string_view(key) == "Addresses" ? "an array" : "a dictionary");
  }
  if (const plist::Value* conditions = settings.get("Conditions")) {
    if (const plist::Value* threshold = conditions->get("FreeSpaceThreshold")) {
      // A boolean is ruled out before the conversion, so true cannot pass as 1 percent.
      const double percent = threshold->is_bool() ? -1 : threshold->as_double().value_or(-1);
      // Written as a negated range so that a NaN, for which both comparisons are false, is refused
      // too. 0 and 100 are allowed.
      if (!(percent >= 0 && percent <= 100)) {
        return "Conditions/FreeSpaceThreshold must be a number from 0 to 100, not " + threshold->describe();
      }
    }
    for (const char* key : {"ExceededSoftQuota", "FibreFailure", "ControllerFailover"}) {
      const plist::Value* v = conditions->get(key);
      // Text is not allowed here, so "YES" is refused for a condition although "page" below
      // accepts it.
      if (v && !is_settings_boolean(*v, false)) {
        return std::string("Conditions/") + key + " must be a boolean, not " + v->describe();
      }
    }
  }
  if (const plist::Value* server = settings.get("ServerSettings")) {
    if (const plist::Value* relay = server->get("ServerAddress")) {
      const std::string* text = relay->string_if();
      // An empty text is accepted, because sending takes it as no relay host.
      if (!text || (!text->empty() && !is_valid_relay_host(*text))) {
        return "ServerSettings/ServerAddress " + relay->describe() + " is not a host name or address";
      }
    }
    if (const plist::Value* sender = server->get("EmailAddress")) {
      const std::string* text = sender->string_if();
      // Empty is accepted here as well and means mail's default sender.
      if (!text || (!text->empty() && !is_single_mail_address(*text))) {
        return "ServerSettings/EmailAddress " + sender->describe() + " is not one mail address";
      }
    }
  }
  std::size_t index = 0;
  if (const plist::Value* addresses = settings.get("Addresses")) {
    for (const plist::Value& element : *addresses->array_if()) {
      // Counts from 0 and moves on as the name is built, so a fault in the third entry reads
      // "Addresses[2]".
      const std::string where = "Addresses[" + std::to_string(index++) + "]";
      if (!element.is_dictionary()) return where + " is not a dictionary";
      const plist::Value* email = element.get("email");
      // An entry without an address is the console's blank row and is
      // skipped when sending.
      if (email && (!email->is_string() || !is_single_mail_address(*email->string_if()))) {
        return where + "/email " + email->describe() + " is not one mail address";
      }
      if (const plist::Value* page = element.get("page"); page && !is_settings_boolean(*page, true)) {
        return where + "/page must be a boolean or YES or NO, not " + page->describe();
      }
    }
  }
  return std::nullopt;
}

bool is_valid_relay_host(std::string_view text) {
  // 253 characters is the longest a DNS name can be in text form.
  if (text.empty() || text.size() > 253) return false;
  unsigned char buf[sizeof(in6_addr)];
  // A colon cannot occur in a host name, so such text must parse as an IPv6 address. An IPv4
  // address takes the path below, where its numbers pass as labels.
  if (text.find(':') != std::string_view::npos) {
    return inet_pton(AF_INET6, std::string(text).c_str(), buf) == 1;
  }
  // One trailing dot (a fully qualified name) is allowed.
  if (text.size() > 1 && text.back() == '.') text.remove_suffix(1);
  std::size_t label = 0;
  // Runs one step past the end so that the last label is checked by the same code as those before
  // a dot.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '.') {
      // An empty label is tested first, which also keeps text[i - 1] from being read at i = 0.
      // "a..b" fails at its second dot, and "fs-.lan" fails for the hyphen that ends a label.
      if (label == 0 || label > 63 || text[i - 1] == '-') return false;
      label = 0;
      continue;
    }
    const char c = text[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // Brackets, blanks and line breaks all fail here, so the text cannot break out of the
    // "relayhost=[...]" value.
    if (!alnum && c != '-' && c != '_') return false;
    if (label == 0 && c == '-') return false;
    ++label;
  }
  return true;
}

bool is_single_mail_address(std::string_view text) {
  // A leading hyphen would let the mail program take the address for an option.
  if (text.empty() || text.front() == '-') return false;
  for (unsigned char c : text) {
    // Blanks, control characters and commas are refused. The unsigned type keeps UTF-8 bytes above
    // 0x7f from comparing as negative and being refused. No "@" is required, so a local name such
    // as "root" passes.
    if (c <= 0x20 || c == 0x7f || c == ',') return false;
  }
  return true;
}

std::string pager_body(const std::string& body) {
  // Characters, not bytes: a UTF-8 sequence counts once and is never split.
  auto starts_char = [](unsigned char c) { return (c & 0xC0) != 0x80; };
  std::size_t count = 0;
  std::size_t cut = body.size();
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (!starts_char(static_cast<unsigned char>(body[i]))) continue;
    // Here count is the number of characters before this one, so cut becomes the byte offset just
    // after the first 157.
    if (count == kPagerKept) cut = i;
    ++count;
  }
  // A body of 160 characters is returned whole; one of 161 becomes 157 characters and "...".
  if (count <= kPagerLimit) return body;
  return body.substr(0, cut) + "...";
}

// Tries the name as an address first, then as a host name without regard to case. A host name
// never matches in the first loop, because same_address needs two parsable addresses.
bool names_this_computer(const std::string& name) {
  if (name.empty()) return false;
  for (const std::string& address : interface_addresses()) {
    if (same_address(address, name)) return true;
  }
  for (const std::string& host : host_names()) {
    if (strcasecmp(host.c_str(), name.c_str()) == 0) return true;
  }
  return false;
}

}  // namespace talmo::email
