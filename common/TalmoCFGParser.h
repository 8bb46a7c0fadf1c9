// Volume configuration files. Each volume has a text file in the file
// system's configuration directory that its metadata controllers read when
// they start the volume; the console works on a volume configuration
// dictionary instead. TalmoCFGParser converts between the two, names the
// volume's file and its LUN labels, and (ConfigFileDiffAnalysis.cpp) judges
// what a change to the volume costs.
//
// The grammar is loose, and existing files and the file system rely on
// exactly this reading of it:
//  - comments run from "#" to the end of the line;
//  - a key counts only where it begins a word (start of text, or after a
//    blank or line break); a word key also needs a blank after it, a number
//    key a number after it. So "Journal" is not found in "JournalSize 16M",
//    nor "Rtios" in "RtiosReserve 2";
//  - a global key counts at its first occurrence anywhere in the text, even
//    inside a section; section keys are looked up inside their section,
//    ignoring case;
//  - a number may carry one size letter right after its digits: "32M" and
//    "32MB" are 32 MiB, "32MK" is no value.
//
// Every lookup is linear in the text it searches: the keys of disks and disk
// types search their own section; the global keys, and the keys of stripe
// groups, are served from an index of the places where they begin a word,
// built in one pass over the whole text (or the stripe group), so parsing
// stays linear in the file's size.
#pragma once

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/volume_name.h"
#include "platform/plist/value.h"

// A set of byte values.
class CFGCharacterSet {
 public:
  bool contains(char c) const { return bits_.test(static_cast<unsigned char>(c)); }
  void add(char c) { bits_.set(static_cast<unsigned char>(c)); }
  void addRange(char first, char last) {
    for (int c = static_cast<unsigned char>(first); c <= static_cast<unsigned char>(last); ++c) bits_.set(c);
  }

 private:
  std::bitset<256> bits_;
};

// CommentRemover: LF becomes CR, each line is cut at its first "#", and the
// lines are joined with CR, so CR is the only line break of the result.
std::string stringWithoutComments(std::string_view text);

// ParsingExtensions: a scanning cursor over a text. It keeps a position and a
// case-sensitivity flag; key lookups always search from the start of its
// text, node lines and sections read on from the position. The cursor views
// the text it was made on, which must outlive it and its section cursors.
class CFGScanner {
 public:
  explicit CFGScanner(std::string_view text, bool caseSensitive = true);

  std::size_t position() const { return pos_; }
  void setPosition(std::size_t pos) { pos_ = pos < text_.size() ? pos : text_.size(); }
  bool caseSensitive() const { return case_sensitive_; }
  std::string_view text() const { return text_; }

  // Serves the lookups of these keys from an index of the places where they
  // begin a word, built in one pass over the text, instead of a search of
  // the text per lookup. Results are the same either way (with tracing on,
  // lookups search, to trace the occurrences they pass over).
  void indexKeys(const std::vector<std::string>& keys);

  // The section that starts at the next occurrence of tag and a space, from
  // the position, up to the next "[" or the end; a cursor over it that
  // ignores case. The position moves to the section's end. None when no
  // such section is left.
  std::optional<CFGScanner> nextScannerForTag(std::string_view tag);
  // Reads "Node <label> <rotation index>" from the position on and appends
  // the node record; false (nothing appended) without a label or with no or
  // a negative index.
  bool readNodeIntoArrayNew(plist::Array& array);

  // Singular readers store the value under name and answer true, or store
  // nothing and answer false. Plural readers read each name in list order.
  bool readBoolNamed(std::string_view name, plist::Dictionary& intoDict) const;
  void readBooleans(const std::vector<std::string>& names, plist::Dictionary& intoDict) const;
  bool readNumberNamed(std::string_view name, plist::Dictionary& intoDict) const;
  void readNumbers(const std::vector<std::string>& names, plist::Dictionary& intoDict) const;
  bool readStringNamed(std::string_view name, plist::Dictionary& intoDict) const;
  void readStrings(const std::vector<std::string>& names, plist::Dictionary& intoDict) const;

  // The non-negative number after the key, signed 64-bit, or unsigned
  // 64-bit when scaled by a size letter; none when absent, negative, with
  // more than one size letter, or out of range.
  std::optional<plist::Value> numberForKey(std::string_view key) const;
  // The boolean word after the key ("Yes", "Enabled", "Up" or "No",
  // "Disabled", "Down", ignoring case); none for another word.
  std::optional<bool> boolForKey(std::string_view key) const;
  // The word (run of alphanumericExtendedCharacterSet) after the key.
  std::optional<std::string> stringForKey(std::string_view key) const;

 private:
  friend class TalmoCFGParser;  // indexes with tables it prepares once
  struct KeyTable;
  struct OccurrenceIndex;

  // A table of the keys of lists that live as long as the process.
  static std::shared_ptr<const KeyTable> keyTable(std::initializer_list<const std::vector<std::string>*> lists,
                                                  bool caseSensitive);
  void indexKeys(std::shared_ptr<const KeyTable> table);
  // Next occurrence of needle at or after from, honouring the case flag.
  std::size_t find(std::string_view needle, std::size_t from) const;
  // Next occurrence of key that begins a word; from moves past it.
  std::size_t nextWordStart(std::string_view key, std::size_t& from) const;

  std::string_view text_;
  mutable std::size_t key_hint_ = 0;  // where in the index's key list the last key looked up was
  bool case_sensitive_ = true;
  std::size_t pos_ = 0;
  std::shared_ptr<const KeyTable> keys_;  // the keys of the index; none without one
  std::vector<std::size_t> index_;        // where they begin words (OccurrenceIndex::build)
};

class TalmoCFGParser {
 public:
  // ListDrivenParsing: built once, kept for the life of the process; the
  // order is the order of writing.
  static const std::vector<std::string>& globalBooleans();
  static const std::vector<std::string>& globalNumbers();
  static const std::vector<std::string>& globalStrings();
  static const std::vector<std::string>& globalTokens();  // globalStrings, then globalNumbers
  static const std::vector<std::string>& globalRadixTokens();
  static const std::vector<std::string>& stripeBooleans();
  static const std::vector<std::string>& stripeNumbers();
  static const std::vector<std::string>& stripeStrings();
  // TalmoAdditions: a-z, A-Z, 0-9, "_", "." and "-".
  static const CFGCharacterSet& alphanumericExtendedCharacterSet();

  // A parser for the volume's file ("Volume_Media.cfg", "Media.cfg" and
  // "Media" name the same volume; only ".cfg" is taken for an extension, so
  // "Media.v2" is the volume Media.v2); none when the name is absent or the file
  // does not exist. The file is not parsed yet.
  static std::optional<TalmoCFGParser> parserForFile(const std::optional<std::string>& fileName);
  // A parser for the file of the volume of exactly this name (no prefix or
  // extension is taken off); none when that file does not exist.
  static std::optional<TalmoCFGParser> parserForVolumeNamed(const VolumeName& volumeName);
  static TalmoCFGParser parserWithDict(const plist::Dictionary& dict);

  // init: empty dictionary, no volume name.
  TalmoCFGParser() = default;
  // Takes the volume name from fileName; answers whether its file exists.
  bool initWithFileName(const std::optional<std::string>& fileName);
  // Takes a whole volume configuration dictionary; one that lacks a part
  // leaves the parser as init left it.
  TalmoCFGParser& initWithDict(const plist::Dictionary& dict);

  // Reads the volume's file into the dictionary. False when there is no
  // file (dictionary unchanged) or when a part is missing or bad (the
  // dictionary then holds what could be read).
  bool parse();
  // parse's work on text already read (without a volume name the
  // dictionary has no "Name").
  bool parseText(std::string_view text);

  const plist::Dictionary& dictionary() const { return dictionary_; }

  // The file text; none when an item needed for writing is missing.
  std::optional<std::string> configFileRepresentation();
  // Replaces the volume's file atomically. A dictionary that cannot be
  // written goes to /tmp/badconfig.cfg (under the root) instead, and the
  // answer is false.
  bool writeConfiguration();
  bool deleteConfiguration();
  bool configFileExists() const;
  std::optional<std::string> pathToConfigFile() const;
  // NodeDiskDevice of every node of every stripe group, in order.
  plist::Array lunNames() const;
  std::string volumeID() const;  // "Volume_<name>"
  const std::optional<std::string>& volumeName() const { return volume_name_; }

  // ConfigFileDiffAnalysis (ConfigFileDiffAnalysis.cpp), on the parsed
  // current configuration: does a volume diff need the volume made anew,
  // grown in place by the updater, or (never on its own) restarted.
  bool diffRequiresFSRemake(const plist::Dictionary& diff) const;
  bool diffRequiresFSUpdate(const plist::Dictionary& diff) const;
  bool diffRequiresFSRestart(const plist::Dictionary& diff) const;
  // The same verdicts with their reason ("Requires remake, ..."), not
  // logged; none when the diff does not need it.
  std::optional<std::string> remakeReason(const plist::Dictionary& diff) const;
  std::optional<std::string> updateReason(const plist::Dictionary& diff) const;

  // WriteConfigHelpers. A builder answers none when the key is absent from
  // the dictionary; a missing dictionary or key (or tag value) sets the error
  // flag and gives "ERROR".
  std::optional<std::string> boolLineForKey(std::string_view key, const plist::Dictionary* inDict, std::string_view yes,
                                            std::string_view no);
  std::optional<std::string> lineForKey(std::string_view key, const plist::Dictionary* inDict);
  std::optional<std::string> uncompressedLineForKey(std::string_view key, const plist::Dictionary* inDict);
  std::string tagForKey(std::string_view key, const plist::Dictionary* inDict);
  void setPrintsTabs(bool flag) { prints_tabs_ = flag; }
  bool printsTabs() const { return prints_tabs_; }
  // 2^40, 2^30, 2^20, 2^10 multiples as "<n>T", "G", "M", "K"; else decimal.
  static std::string convertNumberToByteForm(std::uint64_t number);
  // Set by the builders; meaningful after configFileRepresentation.
  bool errorFlag() const { return error_; }

 private:
  template <typename Read>
  static plist::Array readSections(CFGScanner& file, std::string_view tag,
                                   const std::shared_ptr<const CFGScanner::KeyTable>& keys, Read read);
  void appendSeparator(std::string& out, std::string_view key) const;
  // Appends "<key><separator>" and answers the value to write; none when
  // the key is absent, or, with "ERROR" appended and the error flag set,
  // when the key or the dictionary is missing.
  const plist::Value* beginLine(std::string& out, std::string_view key, const plist::Dictionary* inDict,
                                const char* builder);
  void appendBoolLine(std::string& out, std::string_view key, const plist::Dictionary* inDict, std::string_view yes,
                      std::string_view no);
  void appendLine(std::string& out, std::string_view key, const plist::Dictionary* inDict, bool compress,
                  const char* builder);
  void appendTag(std::string& out, std::string_view key, const plist::Dictionary* inDict);
  void appendStripeGroup(std::string& out, const plist::Dictionary* group, bool& journalWritten);
  // The text as built, also when the error flag ends up set.
  std::string buildRepresentation();

  plist::Dictionary dictionary_;
  std::optional<std::string> volume_name_;
  bool prints_tabs_ = false;
  bool error_ = false;
};
