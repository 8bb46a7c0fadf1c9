// "testEmailNotifications": sends the console's subject and body with the
// notification settings of the request ("info") instead of the settings file,
// and tells why when the message did not go out as it should.
#include "common/talmo_email.h"
#include "talmofss/talmofss_handlers.h"

namespace {

const talmofss::Registration<talmo::email::SendOutcome(const std::string&, const std::string&, const plist::Value&)>
    registered_test_email(&talmofss::Handlers::send_notification_email_with_info,
                          [](const std::string& subject, const std::string& body, const plist::Value& info) {
                            return talmo::email::send_with_info(subject, body, &info);
                          });

}  // namespace
