// The health rule of keelhubctl status.
#include "ctl_status.h"

#include <algorithm>
#include <sstream>

namespace keelhubctl {

namespace {

// Turns a status screen into lines of text that name its problems, and an fsmlist text into volume
// names. Computers are checked first, then volumes; the volume pass walks the same computers again
// to find controllers that list a volume but cannot stand by for it. The two accessors read an
// absent key as empty text or false, so an incomplete row still gets judged.
std::string text_of(const plist::Value& d, const char* key) {
  const plist::Value* v = d.get(key);
  return v ? v->string_or() : "";
}

bool truth_of(const plist::Value& d, const char* key) {
  const plist::Value* v = d.get(key);
  return v && v->truth();
}

}  // namespace

std::vector<std::string> fsmlist_volumes(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string first;
    // A blank line yields no word, so first[0] is read only when there is one; "Vol1 x 0" gives
    // "Vol1".
    if (words >> first && first[0] != '#') out.push_back(first);
  }
  return out;
}

std::vector<std::string> status_problems(const plist::Value& screen) {
  std::vector<std::string> problems;
  const plist::Value* computers = screen.get("computers");
  const plist::Value* volumes = screen.get("volumeStates");
  const plist::Array none;
  const plist::Array& hosts = computers && computers->is_array() ? *computers->array_if() : none;
  for (const plist::Value& c : hosts) {
    if (!truth_of(c, "reachable")) {
      const std::string name = text_of(c, "name");
      problems.push_back("computer " +
                         (name.empty() ? text_of(c, "address") : name + " (" + text_of(c, "address") + ")") +
                         " does not answer: " + text_of(c, "problem"));
    }
  }
  for (const plist::Value& v : volumes && volumes->is_array() ? *volumes->array_if() : none) {
    const std::string name = text_of(v, "name");
    const std::string state = text_of(v, "state");
    // A volume in another state gives this one line and skips the standby check.
    if (state != "RUNNING") {
      problems.push_back("volume " + name + " is " + (state.empty() ? "in an unknown state" : state));
      continue;
    }
    std::vector<std::string> missing;
    for (const plist::Value& c : hosts) {
      // An unreachable row from run_status carries no role, so it is passed over here; the first
      // loop has already named it.
      if (text_of(c, "role") != "CONTROLLER") continue;
      const plist::Value* listed = c.get("volumes");
      bool lists = false;
      if (listed && listed->is_array()) {
        for (const plist::Value& l : *listed->array_if()) lists = lists || l.string_or() == name;
      }
      if (lists && !(truth_of(c, "reachable") && truth_of(c, "fsmpm"))) missing.push_back(text_of(c, "name"));
    }
    if (!missing.empty()) {
      std::string who;
      for (const auto& m : missing) who += (who.empty() ? "" : ", ") + m;
      problems.push_back("volume " + name + " runs without its standby on " + who);
    }
  }
  return problems;
}

}  // namespace keelhubctl
