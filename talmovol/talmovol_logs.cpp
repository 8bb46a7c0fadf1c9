// Log paths and tails of the volume plug-in: each volume's file system log
// on this computer and on the controllers of the owned systems cache.
#include <string>
#include <vector>

#include "common/talmo_common.h"
#include "common/talmo_peer_files.h"
#include "keelhub/libkeelhubcommon.h"
#include "talmovol/talmovol_handlers.h"

namespace talmovol {

namespace {

// Gives each volume's log one path under the Vorn data directory and serves it in three ways: as a
// log path dictionary, as a tail read and as a list of files offered to the host. The path
// dictionary and the file list both take the path from here, so they agree on where a log lies.
std::string volume_log(const std::string& volume) { return "/Library/Filesystems/Vorn/data/" + volume + "/log/kzlog"; }

// The path goes through talmo::format_literal because it joins a string that itself holds the
// placeholder %@.
Error get_log_paths(const std::string& volume, Value* reply) {
  *reply = talmo::computer_key_dictionary({"talmoVolLog@%@@%@"},
                                          {"file://%@" + talmo::format_literal(volume_log(volume))}, true, get_role());
  return std::nullopt;
}

Error get_tail_contents(const std::string& volume, const std::string& path, Value* offset, Value* amount,
                        Value* contents, keelhub::Context* context, const Value& request) {
  return talmo::route_tail_contents({"get_tail_contents(" + volume + ")", "keelhub_talmovol", false}, path, offset,
                                    amount, contents, context, request);
}

const Registration<Error(const std::string&, Value*)> registered_paths(&Handlers::get_log_paths, get_log_paths);
const Registration<Error(const std::string&, const std::string&, Value*, Value*, Value*, keelhub::Context*,
                         const Value&)>
    registered_tail(&Handlers::get_tail_contents, get_tail_contents);
// The volumes are listed when the function is called, not when tail_source is built.
const keelhub::TailSource tail_source([] {
  std::vector<std::string> files;
  for (const std::string& volume : get_list_of_volumes_flat()) files.push_back(volume_log(volume));
  return files;
});

}  // namespace

}  // namespace talmovol
