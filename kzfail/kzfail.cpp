// kzfail controller argument2 volume
//
// The file system runs this on a metadata controller when a volume's FSM has
// become active there after a failover. It sends the message the
// administrator configured for failovers (or for a restart on the same
// controller) and always exits with 0: the file system does not care whether
// the notice went out. Error lines write nothing in this program; tracing
// follows the usual marker file.
#include <cstdio>
#include <exception>

#include "common/talmo_email.h"
#include "common/talmo_logging.h"

int main(int argc, char** argv) {
  talmo::logging::set_errors_enabled(false);
  if (argc != 4) return 0;
  std::printf("Handling failover notification e-mail for %s %s %s...\n", argv[1], argv[2], argv[3]);
  std::fflush(stdout);
  try {
    handle_failover_email_notification(argv[1], argv[3]);
  } catch (const std::exception&) {
    // Nothing to report to: the exit status stays 0.
  }
  return 0;
}
