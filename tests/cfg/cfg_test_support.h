// A temporary root with the configuration directory and a copy of the log,
// for the configuration file tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "common/TalmoCFGParser.h"
#include "common/talmo_logging.h"
#include "platform/log_sink.h"
#include "platform/paths.h"

// Gives each test a directory tree of its own under /tmp and makes it the platform's root, so
// paths the parser builds end up inside it. SetUp sets the root before it creates the directories
// and opens the log last; TearDown lets go of the log and the root before it deletes the tree.
// parsedText has to write the file first, because parserForFile gives no parser for a file that
// does not exist.
class CfgRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/cfg-test-XXXXXX";
    root_ = mkdtemp(tmpl);
    platform::set_root(root_);
    std::filesystem::create_directories(configDir());
    std::filesystem::create_directories(root_ + "/tmp");
    std::filesystem::create_directories(root_ + "/var/keelhubd");
    std::ofstream(root_ + "/var/keelhubd/enable_vorn_logging").put('\n');
    // Comes after the file above is written, so logging starts afresh with that file in place.
    talmo::logging::reset_for_tests();
    platform::set_log_file(root_ + "/log");
  }
  void TearDown() override {
    platform::set_log_file("");
    platform::set_root("/");
    std::filesystem::remove_all(root_);
  }

  std::string configDir() const { return root_ + "/Library/Filesystems/Vorn/config"; }
  std::string configPath(const std::string& volume) const { return configDir() + "/" + volume + ".cfg"; }

  void writeConfig(const std::string& volume, const std::string& text) const {
    // Binary mode keeps line breaks as given. The temporary stream closes at the end of the
    // statement, so the text is on disk before a parser reads it.
    std::ofstream(configPath(volume), std::ios::binary) << text;
  }
  static std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  static std::string fixture(const std::string& name) { return readFile(std::string(CFG_FIXTURES_DIR) + "/" + name); }
  std::string log() const { return readFile(root_ + "/log"); }

  // A parser over volume's file holding text, parsed; ok is parse's answer.
  TalmoCFGParser parsedText(const std::string& volume, const std::string& text, bool* ok = nullptr) const {
    writeConfig(volume, text);
    auto parser = TalmoCFGParser::parserForFile(volume);
    EXPECT_TRUE(parser.has_value());
    // EXPECT_TRUE records the failure but does not stop, so this return keeps an empty optional
    // from being read. ok then stays as the caller set it.
    if (!parser) return TalmoCFGParser();
    bool parsed = parser->parse();
    if (ok) *ok = parsed;
    return *parser;
  }

  std::string root_;
};

// Member lookups that fail the test rather than crash it.
inline const plist::Value& member(const plist::Value& v, std::string_view key) {
  // Static because a reference to it is returned and must outlive the call.
  static const plist::Value none;
  const plist::Value* m = v.get(key);
  EXPECT_NE(m, nullptr) << "no " << key << " in " << v.describe();
  return m ? *m : none;
}

inline const plist::Value& element(const plist::Value& v, std::size_t i) {
  static const plist::Value none;
  const plist::Array* a = v.array_if();
  EXPECT_TRUE(a && i < a->size()) << "no element " << i << " in " << v.describe();
  return a && i < a->size() ? (*a)[i] : none;
}
