// The process-wide handler table of the SAN plug-in.
#include "talmofss/talmofss_handlers.h"

namespace talmofss {

Handlers& handlers() {
  // Built on first use, so registrations in any file of the bundle find it
  // whatever the order in which the bundle's files are initialised.
  static Handlers table;
  return table;
}

}  // namespace talmofss
