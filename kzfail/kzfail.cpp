// kzfail PREVIOUS-CONTROLLER THIS-CONTROLLER VOLUME
//
// The file system runs this on a metadata controller when a volume's FSM has
// become active there after a failover, with the controller that served the
// volume before and this controller (addresses or host names). It sends the
// message the administrator configured for failovers (or for a restart, when
// the previous controller is this computer) naming this controller, and
// always exits with 0: the file system does not care whether the notice went
// out. Error lines write nothing in this program; tracing
// follows the usual marker file.
#include <cstdio>
#include <cstring>
#include <exception>

#include "common/talmo_email.h"
#include "common/talmo_logging.h"
#include "platform/version.h"

namespace {

const char* kHelp = R"(Usage: kzfail CONTROLLER WORD VOLUME

Run by the file system on a metadata controller when the FSM of VOLUME has
become active there after a failover. Sends the message set up under
"ControllerFailover" in the notification settings: the restart message when
CONTROLLER names this computer, else the failover message. WORD is only
shown in the progress line. Always exits with 0; with any other number of
arguments it does nothing.

Options (alone):
  --help      this text
  --version   the release
)";

}  // namespace

int main(int argc, char** argv) {
  talmo::logging::set_errors_enabled(false);
  // One word alone is never a failover notice, so these cannot shadow one.
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("kzfail (Vorn) %s\n", KEELHUB_VERSION);
    return 0;
  }
  if (argc != 4) return 0;
  std::printf("Handling failover notification e-mail for %s %s %s...\n", argv[1], argv[2], argv[3]);
  std::fflush(stdout);
  try {
    handle_failover_email_notification(argv[1], argv[2], argv[3]);
  } catch (const std::exception&) {
    // Nothing to report to: the exit status stays 0.
  }
  return 0;
}
