// "testEmailNotifications": sends the console's subject and body with the
// notification settings of the request ("info") instead of the settings file.
#include "common/talmo_email.h"
#include "talmofss/talmofss_handlers.h"

namespace {

const talmofss::Registration<int(const std::string&, const std::string&, const plist::Value&)> registered_test_email(
    &talmofss::Handlers::send_notification_email_with_info,
    [](const std::string& subject, const std::string& body, const plist::Value& info) {
      return send_notification_email_with_info(subject, body, &info);
    });

}  // namespace
