// fssim: sets up and runs the simulated file system.
//
//   fssim san create DIR --luns N --size SECTORS[,SECTORS...] [--sector-size BYTES] [--label PREFIX]
//   fssim san add-lun DIR --size SECTORS [--count N]
//   fssim san show DIR
//   fssim san set-free DIR VOLUME BLOCKS|none
//   fssim san set-usage DIR VOLUME user|group NAME BLOCKS|none [--grace-start SECONDS]
//   fssim install --root ROOT --san DIR [--address A.B.C.D]
//   fssim run --root ROOT --san DIR [--address A.B.C.D] [--port N]
//   fssim stop --root ROOT
//   fssim fault --root ROOT set NAME [VALUE...]
//   fssim fault --root ROOT clear [NAME]
//   fssim tool --root ROOT --san DIR TOOL [ARG...]
//
// "install" puts the tools under ROOT/Library/Filesystems/Vorn/bin/ and the
// mount and unmount helpers at ROOT/sbin/mount and ROOT/usr/sbin/diskutil
// (never under "/"). "run" installs, starts rpcbind when none answers and no
// fixed port is asked for, then starts fsmpm in the background; "stop" ends
// fsmpm (and its FSMs), unmounts the computer's volumes and ends the rpcbind
// that "run" started.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fssim/computer.h"
#include "fssim/faults.h"
#include "fssim/net.h"
#include "fssim/san.h"
#include "fssim/tools.h"
#include "fssim/volcfg.h"
#include "fssim/wire.h"
#include "platform/atomic_file.h"
#include "platform/plist/value.h"
#include "platform/plist/xml.h"

// Turns a command line into changes in two places: the shared SAN directory (LUNs, volumes,
// quotas, mounts) and the root directory of one computer (wrappers, pid files, logs, faults). main
// picks the command by its first word, and parse_args splits the rest into options and words,
// except for "tool", which splits its own. Commands that edit an existing SAN read, change and
// write its records under one exclusive lock. install, run and stop cooperate through files under
// the root: install records which SAN is used, run leaves pid files, and stop reads both back.
extern char** environ;

namespace {

using namespace fssim;

[[noreturn]] void usage() {
  std::cerr << "usage:\n"
               "  fssim san create DIR --luns N --size SECTORS[,SECTORS...] [--sector-size BYTES] [--label PREFIX]\n"
               "  fssim san add-lun DIR --size SECTORS [--count N]\n"
               "  fssim san show DIR\n"
               "  fssim san set-free DIR VOLUME BLOCKS|none\n"
               "  fssim san set-usage DIR VOLUME user|group NAME BLOCKS|none [--grace-start SECONDS]\n"
               "  fssim install --root ROOT --san DIR [--address A.B.C.D]\n"
               "  fssim run --root ROOT --san DIR [--address A.B.C.D] [--port N]\n"
               "  fssim stop --root ROOT\n"
               "  fssim fault --root ROOT set NAME [VALUE...] | clear [NAME]\n"
               "  fssim tool --root ROOT --san DIR TOOL [ARG...]\n";
  std::exit(2);
}

// "--name value" options before the first word that is not one; the rest
// stays in `words`.
struct Args {
  // Keys are stored without the leading dashes, and a repeated option keeps its last value.
  std::map<std::string, std::string> options;
  std::vector<std::string> words;
  std::string get(const std::string& k, const std::string& fallback = {}) const {
    auto it = options.find(k);
    return it == options.end() ? fallback : it->second;
  }
  bool has(const std::string& k) const { return options.count(k) > 0; }
};

// With options_anywhere, "DIR --luns 4" gives the word DIR and the option luns=4; without it, the
// first word ends the options and all three become words. The item after an option is taken as its
// value even if it starts with dashes, and an option with nothing after it ends in usage().
Args parse_args(const std::vector<std::string>& in, bool options_anywhere) {
  Args a;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i].rfind("--", 0) == 0 && (options_anywhere || a.words.empty())) {
      if (i + 1 >= in.size()) usage();
      a.options[in[i].substr(2)] = in[i + 1];
      ++i;
    } else {
      a.words.push_back(in[i]);
    }
  }
  return a;
}

// "/tmp/a//" becomes "/tmp/a" and "/" becomes the empty string. Paths can therefore be built as
// root + "/var/run", and an empty root stands for the real system in the code below.
std::string normalized_root(std::string root) {
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

// The digit test refuses anything but plain digits, whatever parse_size makes of it. A bad number
// ends the process on the spot, so callers convert before they write and the stored records stay
// as they were.
std::uint64_t number_or_die(const std::string& text) {
  auto n = parse_size(text);
  if (!n || text.find_first_not_of("0123456789") != std::string::npos) {
    std::cerr << "fssim: not a number: " << text << "\n";
    std::exit(2);
  }
  return *n;
}

// "/opt/x/fssim" gives "/opt/x". The result is empty if the link cannot be read.
std::string bin_dir() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path = n > 0 ? std::string(self, static_cast<std::size_t>(n)) : std::string();
  return path.substr(0, path.rfind('/'));
}

// Inside single quotes the shell treats every character literally except the quote itself. That
// one is written as: close, escaped quote, reopen. So it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// --- san ------------------------------------------------------------------
Lun make_lun(std::size_t index, std::uint64_t sectors, std::uint32_t sector_size) {
  Lun l;
  char serial[32];
  // Identity follows from the index alone, but the numbers start at different values: index 0
  // gives serial FSSIM00000001, inquiry number 0001, lun_id 0 and /dev/disk2. Adding LUNs must
  // therefore continue the index, or two would share a serial and a device.
  std::snprintf(serial, sizeof serial, "FSSIM%08zu", index + 1);
  l.serial = serial;
  char inquiry[40];
  std::snprintf(inquiry, sizeof inquiry, "FSSIM   VirtualLUN%04zu 1.0", index + 1);
  l.inquiry = inquiry;
  l.device = "/dev/disk" + std::to_string(index + 2);
  l.lun_id = static_cast<std::uint32_t>(index);
  l.host = 0;
  l.max_sectors = sectors;
  l.sector_size = sector_size;
  return l;
}

std::vector<std::uint64_t> sizes_of(const std::string& list) {
  std::vector<std::uint64_t> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ',')) out.push_back(number_or_die(item));
  if (out.empty()) usage();
  return out;
}

int san_create(const Args& a) {
  if (a.words.size() != 1 || !a.has("luns") || !a.has("size")) usage();
  std::size_t count = number_or_die(a.get("luns"));
  auto sizes = sizes_of(a.get("size"));
  auto sector_size = static_cast<std::uint32_t>(number_or_die(a.get("sector-size", "512")));
  std::vector<Lun> luns;
  for (std::size_t i = 0; i < count; ++i) {
    // The last size serves for the LUNs that remain: sizes 100,200 with four LUNs give 100, 200,
    // 200, 200. Sizes beyond the count are ignored.
    luns.push_back(make_lun(i, sizes[std::min(i, sizes.size() - 1)], sector_size));
    if (a.has("label")) {
      luns.back().label = a.get("label") + std::to_string(i + 1);
      // A labelled LUN starts with its label covering the full size; san_show reports this figure
      // instead of max_sectors once a label exists.
      luns.back().label_sectors = luns.back().max_sectors;
    }
  }
  std::string why;
  if (!San::create(a.words[0], luns, &why)) {
    std::cerr << "fssim: " << why << "\n";
    return 1;
  }
  std::cout << "SAN " << a.words[0] << ": " << count << " LUNs\n";
  return 0;
}

int san_add_lun(const Args& a) {
  if (a.words.size() != 1 || !a.has("size")) usage();
  San san(a.words[0]);
  // Held from before the read until after the write, so that no other holder of the lock can
  // change the list in between and have its change overwritten.
  FileLock exclusive = san.lock(true);
  std::vector<Lun> luns;
  std::string why;
  if (!san.exists() || !san.read_luns(&luns, &why)) {
    std::cerr << "fssim: " << a.words[0] << " holds no SAN " << why << "\n";
    return 1;
  }
  std::size_t count = number_or_die(a.get("count", "1"));
  std::uint64_t sectors = number_or_die(a.get("size"));
  // luns.size() grows with each push, so the index continues by itself: with four LUNs present,
  // adding two makes indexes 4 and 5, which are /dev/disk6 and /dev/disk7.
  for (std::size_t i = 0; i < count; ++i) luns.push_back(make_lun(luns.size(), sectors, 512));
  if (!san.write_luns(luns, &why)) {
    std::cerr << "fssim: " << why << "\n";
    return 1;
  }
  return 0;
}

int san_show(const Args& a) {
  if (a.words.size() != 1) usage();
  San san(a.words[0]);
  // One shared lock spans the whole listing, so LUNs and volumes are seen as of the same moment
  // with respect to the commands that lock exclusively.
  FileLock shared = san.lock(false);
  std::vector<Lun> luns;
  if (!san.exists() || !san.read_luns(&luns)) {
    std::cerr << "fssim: " << a.words[0] << " holds no SAN\n";
    return 1;
  }
  plist::Array lun_list;
  for (const auto& l : luns) {
    lun_list.emplace_back(plist::Dictionary{{"device", l.device},
                                            {"serial", l.serial},
                                            {"label", l.label},
                                            {"sectors", l.label.empty() ? l.max_sectors : l.label_sectors}});
  }
  plist::Array volumes;
  for (const auto& name : san.volume_names()) {
    plist::Array fsms;
    for (const auto& f : san.live_fsms(name)) {
      fsms.emplace_back(plist::Dictionary{{"address", ipv4_text(f.address)},
                                          {"port", f.port},
                                          {"pid", f.pid},
                                          {"state", f.active ? "active" : "standby"}});
    }
    VolumeMeta v;
    san.read_volume(name, &v);
    volumes.emplace_back(
        plist::Dictionary{{"name", name}, {"totalBlocks", v.total_blocks()}, {"fsms", std::move(fsms)}});
  }
  plist::Dictionary all{{"luns", std::move(lun_list)}, {"volumes", std::move(volumes)}};
  std::cout << plist::to_xml(all).value_or("");
  return 0;
}

int san_set_free(const Args& a) {
  if (a.words.size() != 3) usage();
  San san(a.words[0]);
  FileLock exclusive = san.lock(true);
  VolumeMeta v;
  std::string why;
  if (!san.read_volume(a.words[1], &v, &why)) {
    std::cerr << "fssim: " << why << "\n";
    return 1;
  }
  // "none" removes the override altogether, which differs from "0": that one stores an override of
  // zero free blocks.
  if (a.words[2] == "none") {
    v.free_override.reset();
  } else {
    v.free_override = number_or_die(a.words[2]);
  }
  return san.write_volume(v, &why) ? 0 : 1;
}

int san_set_usage(const Args& a) {
  if (a.words.size() != 5 || (a.words[2] != "user" && a.words[2] != "group")) usage();
  San san(a.words[0]);
  const std::string& volume = a.words[1];
  FileLock exclusive = san.lock(true);
  if (!san.volume_exists(volume)) {
    std::cerr << "fssim: no volume " << volume << "\n";
    return 1;
  }
  Quotas q;
  san.read_quotas(volume, &q);
  // A reference into q, so the edits below land in the record that is written back.
  auto& list = a.words[2] == "user" ? q.users : q.groups;
  auto it = std::find_if(list.begin(), list.end(), [&](const QuotaEntry& e) { return e.name == a.words[3]; });
  if (it == list.end()) {
    // A name without a quota record gets one with zero figures, so that its usage can be
    // overridden before any quota is set. push_back may move the vector's storage, so the iterator
    // is taken afresh afterwards.
    list.push_back(QuotaEntry{a.words[3], 0, 0, 0, std::nullopt, std::nullopt});
    it = list.end() - 1;
  }
  if (a.words[4] == "none") {
    it->used_override.reset();
  } else {
    it->used_override = number_or_die(a.words[4]);
  }
  // Without the option, the grace start already stored is left alone.
  if (a.has("grace-start")) it->grace_start = static_cast<std::int64_t>(number_or_die(a.get("grace-start")));
  // Sorting must come after the last use of it: the sort moves entries, and the iterator could
  // then point at another name.
  std::sort(list.begin(), list.end(), [](const QuotaEntry& x, const QuotaEntry& y) { return x.name < y.name; });
  std::string why;
  return san.write_quotas(volume, q, &why) ? 0 : 1;
}

// --- install, run, stop -----------------------------------------------------
bool write_wrapper(const std::string& path, const std::string& body, std::string* why) {
  // The file is put in place first and made executable afterwards, so a wrapper counts as written
  // when both steps succeed.
  return platform::replace_file_atomically(path, "#!/bin/sh\n" + body + "\n", 022, why) &&
         ::chmod(path.c_str(), 0755) == 0;
}

// Can be repeated on the same root, and run() does so before each start: directories are ensured
// and wrappers rewritten. Wrong input is caught first, by the SAN check, but a failure further on
// returns 1 and leaves the earlier steps in place.
int install(const std::string& root, const std::string& san_dir, const std::string& address) {
  San san(san_dir);
  if (!san.exists()) {
    std::cerr << "fssim: " << san_dir << " holds no SAN\n";
    return 1;
  }
  const std::string bin = bin_dir();
  const std::string kz = kzfs_root(root);
  std::string why;
  for (const auto& d : {kz + "/bin", kz + "/config", kz + "/data", root + "/var/run", root + "/var/log",
                        root + "/var/fssim", root + "/Volumes"}) {
    if (!make_dirs(d, &why)) {
      std::cerr << "fssim: " << why << "\n";
      return 1;
    }
  }
  auto tool_line = [&](const std::string& tool) {
    // For root /tmp/a, SAN /tmp/s and kzlabel this gives: exec '/opt/x/fssim' tool --root '/tmp/a'
    // --san '/tmp/s' kzlabel "$@". exec replaces the shell, so the tool's exit status reaches the
    // caller directly, and "$@" keeps arguments with spaces whole. An empty root is spelled "/"
    // here, and tool() turns it back.
    return "exec " + shell_quote(bin + "/fssim") + " tool --root " + shell_quote(root.empty() ? "/" : root) +
           " --san " + shell_quote(san.dir()) + " " + tool + " \"$@\"";
  };
  for (const auto& tool : {"kzversions", "kzlabel", "kzmkfs", "kzupdatefs", "kzmkdir"}) {
    if (!write_wrapper(kz + "/bin/" + tool, tool_line(tool), &why)) {
      std::cerr << "fssim: " << why << "\n";
      return 1;
    }
  }
  // Optional: the wrapper is made when an executable kzfail lies beside fssim, and it runs that
  // directly rather than through "fssim tool".
  if (::access((bin + "/kzfail").c_str(), X_OK) == 0) {
    write_wrapper(kz + "/bin/kzfail", "exec " + shell_quote(bin + "/kzfail") + " \"$@\"", &why);
  }
  // normalized_root turns "/" into the empty string, so this test is what keeps the machine's own
  // helpers from being overwritten.
  if (root.empty()) {
    std::cerr << "fssim: not replacing /sbin/mount and /usr/sbin/diskutil of the real system\n";
  } else {
    make_dirs(root + "/sbin");
    make_dirs(root + "/usr/sbin");
    if (!write_wrapper(root + "/sbin/mount", tool_line("mount"), &why) ||
        !write_wrapper(root + "/usr/sbin/diskutil", tool_line("diskutil"), &why) ||
        !install_kernel_extension_version(root, &why)) {
      std::cerr << "fssim: " << why << "\n";
      return 1;
    }
  }
  computer_id(root);
  RunInfo info{san.dir(), address.empty() ? ipv4_text(default_address()) : address, bin};
  // stop() reads this record to find the SAN whose mount lists it must clear; when there is none,
  // it skips that step.
  if (!write_run_info(root, info, &why)) {
    std::cerr << "fssim: " << why << "\n";
    return 1;
  }
  return 0;
}

bool port_answers(std::uint16_t port) {
  int fd = net::connect_tcp(0x7F000001, port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// Starts args[0], which must be a path because PATH is not searched, in a session of its own so
// that it does not depend on the caller's terminal. It is still a child of this process, which
// lets run() notice an early exit with waitpid. Returns -1 if the start fails.
pid_t spawn_detached(const std::vector<std::string>& args, const std::string& log) {
  std::vector<char*> argv;
  // posix_spawn wants writable strings. argv points into copy, so copy must not change until the
  // call is done.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The order counts: descriptor 1 must already be the log when 2 is made a duplicate of it.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

int run(const Args& a) {
  const std::string root = normalized_root(a.get("root"));
  const std::string san_dir = a.get("san");
  if (!a.has("root") || san_dir.empty()) usage();
  const std::string pid_path = root + "/var/run/fsmpm.pid";
  // An fsmpm that already runs counts as success, and nothing is reinstalled; new options take
  // effect after a stop.
  if (auto pid = read_pid_file(pid_path); pid && process_named(*pid, "fsmpm")) {
    std::cout << "fsmpm already runs as pid " << *pid << "\n";
    return 0;
  }
  if (int rc = install(root, san_dir, a.get("address")); rc != 0) return rc;
  // The same rule as in fsmpm, which inherits this environment: an empty variable counts as unset.
  // The two must agree, or fsmpm would look for an rpcbind that was not started here.
  const bool fixed_port = a.has("port") || (std::getenv("FSSIM_FSMPM_PORT") && *std::getenv("FSSIM_FSMPM_PORT"));
  if (!fixed_port && !port_answers(111)) {
    const char* rpcbind = ::access("/usr/sbin/rpcbind", X_OK) == 0 ? "/usr/sbin/rpcbind" : "/sbin/rpcbind";
    pid_t pid = spawn_detached({rpcbind, "-f", "-w"}, root + "/var/log/rpcbind.log");
    // Waits up to 100 times 50 ms, about 5 seconds, for rpcbind to accept connections.
    for (int i = 0; i < 100 && pid > 0 && !port_answers(111); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (pid <= 0 || !port_answers(111)) {
      std::cerr << "fssim: rpcbind did not start\n";
      return 1;
    }
    // Recorded just for an rpcbind started here, so stop() leaves one that was already running
    // alone.
    platform::replace_file_atomically(root + "/var/run/fssim_rpcbind.pid", std::to_string(pid) + "\n", 022);
  }
  std::vector<std::string> args = {bin_dir() + "/fsmpm", "--root", root.empty() ? "/" : root, "--san", san_dir};
  if (a.has("address")) args.insert(args.end(), {"--address", a.get("address")});
  if (a.has("port")) args.insert(args.end(), {"--port", a.get("port")});
  ::unlink((root + "/var/run/fsmpm.port").c_str());
  pid_t pid = spawn_detached(args, root + "/var/log/fsmpm.log");
  for (int i = 0; i < 200 && pid > 0; ++i) {
    auto written = read_pid_file(pid_path);
    std::string port;
    // The pid must be the new child's, which rules out an older pid file; the port file was
    // deleted before the spawn, so it cannot be an old one either. fsmpm writes the pid first, so
    // the port may turn up one round later.
    if (written && *written == pid && platform::read_whole_file(root + "/var/run/fsmpm.port", &port)) {
      std::cout << "fsmpm pid " << pid << " port " << std::strtoul(port.c_str(), nullptr, 10) << "\n";
      return 0;
    }
    int status = 0;
    // If the child has already exited there is nothing to wait for, and the loop ends before its
    // limit of about 10 seconds.
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::cerr << "fssim: fsmpm did not start; see " << root << "/var/log/fsmpm.log\n";
  return 1;
}

// Polls for up to 200 times 25 ms, about 5 seconds. The waitpid matters when pid is a child of
// this process: an exited child stays in the process table until it is collected. For other
// processes it simply fails.
bool wait_gone(pid_t pid, const std::string& name) {
  for (int i = 0; i < 200; ++i) {
    if (!process_named(pid, name)) return true;
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// The order matters: fsmpm goes first, because it stops its FSMs and may still need rpcbind to
// unregister; then come the mounts and their records, and rpcbind last. Steps with nothing to do
// are skipped, so stopping twice is fine.
int stop(const Args& a) {
  if (!a.has("root")) usage();
  const std::string root = normalized_root(a.get("root"));
  const std::string pid_path = root + "/var/run/fsmpm.pid";
  if (auto pid = read_pid_file(pid_path); pid && process_named(*pid, "fsmpm")) {
    ::kill(*pid, SIGTERM);
    // SIGTERM lets fsmpm stop its FSMs and remove its files; SIGKILL follows if it is still there
    // after about 5 seconds.
    if (!wait_gone(*pid, "fsmpm")) {
      ::kill(*pid, SIGKILL);
      wait_gone(*pid, "fsmpm");
    }
  }
  ::unlink(pid_path.c_str());
  // Unmount this computer's volumes.
  auto info = read_run_info(root);
  std::ifstream in("/proc/self/mounts");
  std::string line;
  std::vector<std::string> points;
  // The closing slash keeps out neighbours: /tmp/a/Volumes/ matches /tmp/a/Volumes/X but not
  // /tmp/a/Volumes2/X.
  const std::string prefix = root + "/Volumes/";
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string device, point;
    // With an empty root the prefix would be the real /Volumes/, so nothing is collected then. The
    // points are gathered before any is unmounted, so the table does not change while it is read.
    if (words >> device >> point && !root.empty() && point.rfind(prefix, 0) == 0) points.push_back(point);
  }
  // Goes backwards so that a mount made inside another comes off before the outer one. MNT_DETACH
  // takes a busy mount out of the tree at once instead of failing.
  for (auto it = points.rbegin(); it != points.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
  if (info) {
    San san(info->san);
    const std::string id = computer_id(root);
    FileLock exclusive = san.lock(true);
    for (const auto& volume : san.volume_names()) {
      auto mounts = san.read_mounts(volume);
      auto before = mounts.size();
      // Mounts of other computers on the same SAN stay listed, and a list that loses no entry is
      // not rewritten.
      std::erase_if(mounts, [&](const MountEntry& m) { return m.computer == id; });
      if (mounts.size() != before) san.write_mounts(volume, mounts);
    }
  }
  const std::string rpcbind_pid = root + "/var/run/fssim_rpcbind.pid";
  // The name is checked because the pid may have passed to an unrelated process since it was
  // written.
  if (auto pid = read_pid_file(rpcbind_pid); pid && process_named(*pid, "rpcbind")) {
    ::kill(*pid, SIGTERM);
    wait_gone(*pid, "rpcbind");
  }
  ::unlink(rpcbind_pid.c_str());
  return 0;
}

// --- faults -----------------------------------------------------------------
int fault(const Args& a) {
  if (!a.has("root") || a.words.empty()) usage();
  const std::string path = Faults::path_for_root(normalized_root(a.get("root")));
  std::string text;
  platform::read_whole_file(path, &text);
  std::istringstream in(text);
  std::string line, kept;
  const std::string& verb = a.words[0];
  const std::string name = a.words.size() > 1 ? a.words[1] : std::string();
  if (verb != "set" && verb != "clear") usage();
  if (verb == "set" && name.empty()) usage();
  // Rebuilds the file from the lines to keep. "set" drops the old line for the name and adds the
  // new one at the end, so a name has one entry: from "a 1" and "b", setting a to 2 gives "b" and
  // "a 2". "clear" without a name drops everything. Blank lines are lost either way.
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string first;
    words >> first;
    bool drop = verb == "clear" ? (name.empty() || first == name) : first == name;
    if (!drop && !first.empty()) kept += line + "\n";
  }
  if (verb == "set") {
    std::string entry = name;
    for (std::size_t i = 2; i < a.words.size(); ++i) entry += " " + a.words[i];
    kept += entry + "\n";
  }
  make_dirs(path.substr(0, path.rfind('/')));
  std::string why;
  if (!platform::replace_file_atomically(path, kept, 022, &why)) {
    std::cerr << "fssim: " << why << "\n";
    return 1;
  }
  return 0;
}

int tool(const std::vector<std::string>& in) {
  // Options come before the tool's name; everything after it is the tool's.
  Args a;
  std::size_t i = 0;
  // Takes pairs until a word without dashes, the tool's name. parse_args with options_anywhere
  // would also swallow dashed options meant for the tool.
  for (; i + 1 < in.size() && in[i].rfind("--", 0) == 0; i += 2) a.options[in[i].substr(2)] = in[i + 1];
  if (i >= in.size() || !a.has("san")) usage();
  std::string root = normalized_root(a.get("root", "/"));
  // The extra 1 skips the tool's name; args is empty when nothing follows it.
  std::vector<std::string> args(in.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.end());
  ToolContext ctx{root, a.get("san"), std::cout, std::cerr};
  int rc = run_tool(in[i], args, ctx);
  std::cout.flush();
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) usage();
  const std::string command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "san") {
    if (rest.empty()) usage();
    std::string sub = rest[0];
    // The subcommand is taken off first, so words[0] is the SAN directory in each san command.
    Args a = parse_args(std::vector<std::string>(rest.begin() + 1, rest.end()), true);
    if (sub == "create") return san_create(a);
    if (sub == "add-lun") return san_add_lun(a);
    if (sub == "show") return san_show(a);
    if (sub == "set-free") return san_set_free(a);
    if (sub == "set-usage") return san_set_usage(a);
    // usage() does not return, so an unknown subcommand cannot fall through to the commands below.
    usage();
  }
  if (command == "install") {
    Args a = parse_args(rest, true);
    if (!a.has("root") || !a.has("san")) usage();
    return install(normalized_root(a.get("root")), a.get("san"), a.get("address"));
  }
  if (command == "run") return run(parse_args(rest, true));
  if (command == "stop") return stop(parse_args(rest, true));
  if (command == "fault") return fault(parse_args(rest, true));
  // Passed on unparsed, because the options after the tool's name are not fssim's.
  if (command == "tool") return tool(rest);
  usage();
}
