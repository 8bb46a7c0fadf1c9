// The process-wide handler table of the volume plug-in.
#include "talmovol/talmovol_handlers.h"

namespace talmovol {

Handlers& handlers() {
  // Built on first use, so registrations in any file of the bundle find it
  // whatever the order in which the bundle's files are initialised.
  static Handlers table;
  return table;
}

}  // namespace talmovol
