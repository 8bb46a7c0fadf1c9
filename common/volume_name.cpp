// The checked volume name's refusal line.
#include "common/volume_name.h"

#include "common/talmo_logging.h"

std::optional<VolumeName> VolumeName::checked(const char* fn, std::string_view text) {
  std::optional<VolumeName> name = from(text);
  // A refusal, say of "-v" for its leading dash, is only logged here; callers must still test for
  // the empty result.
  if (!name) NError("%s(%@): Refusing a volume name that cannot name a file", fn, text);
  return name;
}
