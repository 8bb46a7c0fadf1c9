// Notification settings and e-mail delivery, shared by the SAN plug-in and
// kzfail.
//
// The settings live in /Library/Filesystems/Vorn/config/notifications.plist
// (under the root): "ServerSettings" {"ServerAddress", "EmailAddress"},
// "Addresses" [{"email", "page"}...] and "Conditions" {"FreeSpaceThreshold",
// "ExceededSoftQuota", "FibreFailure", "ControllerFailover"}. Messages leave
// through the local mail system: postconf points it at the relay host, then
// the mail program runs once for all e-mail recipients and once for all pager
// recipients. Programs are run with separate argument words, never through a
// shell; the relay host and every address are checked first so that nothing
// from the settings can be read as an option, a second address or an extra
// configuration line.
//
// Message texts come from the table "Localizable" of the SAN plug-in's bundle
// (Resources/Localizable.plist, a dictionary of strings).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/talmo_logging.h"
#include "common/talmo_statuses.h"
#include "platform/plist/value.h"

// The settings read from the file, or none (logged).
std::optional<plist::Value> notifications_dictionary();

// 0 when settings (possibly null) is a complete settings dictionary, else
// kStatusNotificationSettingsInvalid; the first failing check is logged.
int validate_notifications_dict(const plist::Value* settings);

// The text for key in the SAN bundle's string table, or key itself.
std::string GetBackendLocalizedString(std::string_view key);

// The text for key filled with args. The table is data, so its placeholders
// are matched against the arguments at run time (%s, %@, %d ...); a
// placeholder without a fitting argument prints a stand-in.
template <typename... A>
std::string FormatBackendLocalizedString(std::string_view key, const A&... args) {
  const std::string format = GetBackendLocalizedString(key);
  return talmo::logging::format(format.c_str(), {talmo::logging::Arg(args)...});
}

// Sends subject and body to every recipient of settings (possibly null).
// Returns the first non-zero of: the relay set-up (kStatusNotificationSettingsInvalid
// when the relay host was refused), the e-mail run, the pager run, and
// kStatusNotificationSettingsInvalid when an address or the sender was refused;
// else 0. Refused entries never stop the message to the others.
int send_notification_email_with_info(const std::string& subject, const std::string& body,
                                      const plist::Value* settings);

// send_notification_email_with_info with the settings file.
int send_notification_email(const std::string& subject, const std::string& body);

// One run of the mail program. recipients is a comma-joined list of checked
// addresses; sender may be null (mail's default sender). Pager bodies over
// 160 characters are cut to 157 and "...". Returns the exit status when not
// 0, else kStatusMailProgramComplained when the program wrote to its error output,
// else 0.
int _send_notification_email(const std::string& subject, const std::string& recipients, const std::string* sender,
                             const std::string& body, bool is_pager);

// The failover or restart message for volume, served before by previous and
// now by controller, this computer (host names or addresses). "restart" when
// previous is one of this computer's names or addresses; the texts name
// controller.
int handle_failover_email_notification(const char* previous, const char* controller, const char* volume);

namespace talmo::email {

// What one send did. status is send_notification_email_with_info's result;
// reached says whether the mail program took the message for at least one
// recipient (exit status 0, with or without a warning), so that a partial
// failure is not sent again; reason says why status is not 0, in words for
// the console ("" when it is 0).
struct SendOutcome {
  int status = 0;
  bool reached = false;
  std::string reason;
};

// send_notification_email_with_info with its outcome.
SendOutcome send_with_info(const std::string& subject, const std::string& body, const plist::Value* settings);
// send_with_info with the settings file.
SendOutcome send(const std::string& subject, const std::string& body);

// The check of notification settings that a console writes: of what is
// there, "ServerSettings" and "Conditions" are dictionaries and "Addresses"
// an array, "FreeSpaceThreshold" a number from 0 to 100, the three switches
// booleans (true, false, 0 or 1), every "Addresses" element a dictionary
// whose "email" is one mail address and whose "page" a boolean or
// "YES"/"NO", "ServerAddress" empty or a relay host, "EmailAddress" empty or
// one mail address. Missing parts are not required here (settings without
// them are incomplete, and the notification pass does nothing with them).
// None when the settings pass, else why not.
std::optional<std::string> notification_settings_problem(const plist::Value& settings);

// Whether text can go into "relayhost=[...]": a host name (letters, digits,
// '-', '_' in dot-separated labels) or an IPv4 or IPv6 address.
bool is_valid_relay_host(std::string_view text);
// Whether text is one address the mail program cannot read as an option or
// as several addresses: not empty, no leading '-', no white space, comma or
// control character.
bool is_single_mail_address(std::string_view text);
// The pager form of body: at most 160 characters (UTF-8 aware).
std::string pager_body(const std::string& body);
// Whether name is one of this computer's host names or addresses.
bool names_this_computer(const std::string& name);

}  // namespace talmo::email
