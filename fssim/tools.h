// The file system's command-line tools as one computer runs them:
//
//   kzversions                     server and client revision text
//   kzlabel -x                     the LUNs this computer sees, as a property list
//   kzlabel -f FILE                labels LUNs: lines "LABEL RAWDEVICE [SECTORS]"
//   kzlabel -f -u LABEL            removes a label
//   kzmkfs [-F] VOLUME             makes the volume from its configuration file
//   kzupdatefs [-S] [-F] [-c BACKUP] VOLUME
//                                  grows the volume in place; exit 0 no change,
//                                  1 grown, 2 configuration or state error, 3 bad metadata
//   kzmkdir PATH                   prints the directory's affinity
//   kzmkdir -k KEY PATH            assigns KEY (makes the directory when missing;
//                                  an empty KEY removes the affinity)
//   mount [-r] -t hvfs [-o OPTIONS] VOLUME MOUNTPOINT
//                                  stands in for /sbin/mount: bind-mounts the
//                                  volume's data and registers the mount
//   diskutil unmount MOUNTPOINT    stands in for /usr/sbin/diskutil: the reverse
//
// Each runs against one root (the computer) and one SAN directory, writes
// its output to the streams given and returns its exit status. A switch
// "fail_TOOL STATUS MESSAGE" of the computer makes a tool print MESSAGE and
// return STATUS without doing anything.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace fssim {

struct ToolContext {
  std::string root;  // "" for "/"
  std::string san_dir;
  std::ostream& out;
  std::ostream& err;
};

int run_tool(const std::string& name, const std::vector<std::string>& args, ToolContext& ctx);

// The names run_tool knows.
const std::vector<std::string>& tool_names();

// Writes the version file of the file system's kernel extension under the
// root, ROOT/System/Library/Filesystems/hvfs.fs/Contents/version.plist, with
// the build that kzversions reports ("ProductBuildVersion").
bool install_kernel_extension_version(const std::string& root, std::string* why);

// A mount point given to the mount helpers, under the root unless it
// already lies there.
std::string resolve_under_root(const std::string& root, const std::string& path);

}  // namespace fssim
