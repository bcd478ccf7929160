/*
 * Builds the run's settings from the main configuration file: defaults first, then the key/value
 * lines through a table of handlers, then the steps that need the whole file, such as the mailbox
 * scan. A normal run ends at the first bad line, while a check collects problems and goes on where
 * it can. A separate early read picks out two values and skips lines it cannot use. Handlers write
 * straight into the shared Run, so list keys add up over several lines and single values keep the
 * last one accepted.
 */
#include "settings/main_config.h"

#include "settings/folder_names.h"
#include <array>
#include <memory>
#include <string>

#include "frame/fatal.h"
#include "frame/nearest_word.h"
#include "message/charset.h"
#include "message/line_reader.h"
#include "message/text_operations.h"
#include "platform/os.h"
#include "settings/folder_names.h"
#include "settings/list_files.h"
#include "settings/mailbox_scan.h"

namespace pv {

namespace {

constexpr std::string_view kConfigName = "POSTVANE.CFG";

// ---------------------------------------------------------------- value forms

// A directory: native, ending in the separator.
std::string DirectoryValue(const Str& value) {
  // The closing separator matters because names are appended straight to the result, as in the
  // mailbox scan's maildir + "*".
  std::string dir = os::NativePath(value);
  AddBackslash(dir);
  return dir;
}

// A number in [minimum, minimum + words.size() - 1], or one of the words,
// which name those numbers in order.
template <size_t N>
bool EnumValue(const Str& value, int minimum, const std::array<std::string_view, N>& words, int& out) {
  int32_t number = 0;
  // A number is settled here and never tried as a word. With minimum 0 and three words, "2" gives
  // 2 and "3" is refused, while the third word, in upper or lower case, also gives 2. The words
  // must therefore stand in the order of the numbers.
  if (StrToLong(value, number)) {
    if (number < minimum || number >= minimum + static_cast<int32_t>(N)) return false;
    out = number;
    return true;
  }
  Str upper = UpperStr(value);
  for (size_t i = 0; i < N; ++i) {
    if (upper == words[i]) {
      out = minimum + static_cast<int>(i);
      return true;
    }
  }
  return false;
}

// Compares text, not numbers, so "1" is accepted but "01" is not. Letter case is ignored, and out
// keeps its old value when the word is unknown.
bool YesNoValue(const Str& value, bool& out) {
  static constexpr std::array<std::string_view, 4> kOn = {"ON", "ENABLE", "1", "YES"};
  static constexpr std::array<std::string_view, 4> kOff = {"OFF", "DISABLE", "0", "NO"};
  Str upper = UpperStr(value);
  for (std::string_view word : kOn) {
    if (upper == word) {
      out = true;
      return true;
    }
  }
  for (std::string_view word : kOff) {
    if (upper == word) {
      out = false;
      return true;
    }
  }
  return false;
}

// The convention of the exit codes, by name.
bool ExitCodesValue(const Str& value, ExitConvention& out) {
  Str upper = UpperStr(value);
  if (upper == "OS2") {
    out = ExitConvention::kOs2;
  } else if (upper == "SYSEXITS") {
    out = ExitConvention::kSysexits;
  } else {
    return false;
  }
  return true;
}

// Words of a list value: "%" + name reads that list file (text mode) into
// the list, any other word is added as it stands; when `star` is given, the
// word "*" turns it on instead.
void AddWords(Settings& settings, Str value, TextList& list, bool* star = nullptr) {
  // NextWord takes words off the front of value, which is why value is a copy.
  Str word;
  while (NextWord(value, word)) {
    if (!word.empty() && word[0] == '%') {
      ReadListFile(settings, word, list, ListFileMode::kText);
    } else if (star != nullptr && word == "*") {
      *star = true;
    } else {
      list.Add(word);
    }
  }
}

// ---------------------------------------------------------------- the keys

// Applies one value; false when the value is not accepted.
using KeyHandler = bool (*)(Run& run, const Str& value);

struct Key {
  std::string_view name;
  KeyHandler apply;
  // The values the key accepts, for the messages about one it does not;
  // empty for the keys that accept any value.
  std::string_view accepted = {};
};

// Octal permission bits of files, "0660" or "660": at most 0666, no x bits.
bool FileModeValue(const Str& value, uint32_t& out) {
  std::string_view digits = value.view();
  // Four digits at most also keep the sum from overflowing: "0660" runs through 0, 6, 54 and 432,
  // which is octal 660.
  if (digits.empty() || digits.size() > 4) return false;
  uint32_t bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return false;
    bits = bits * 8 + static_cast<uint32_t>(c - '0');
  }
  // Refuses bits outside read and write: "0770" has execute bits and "1660" a bit above the
  // permission triples.
  if ((bits & ~0666u) != 0) return false;
  out = bits;
  return true;
}

// A size as the rules' SIZE writes it: a number of bytes, or one with K or M
// after it; above 0 and at most 2^40.
bool ByteSizeValue(const Str& value, int64_t& out) {
  std::string upper = UpperCase(value.view());
  if (upper.empty()) return false;
  int64_t factor = 1;
  if (upper.back() == 'K' || upper.back() == 'M') {
    factor = upper.back() == 'K' ? 1024 : 1048576;
    upper.pop_back();
  }
  int32_t number = 0;
  if (!StrToLong(upper, number) || number <= 0) return false;
  // Widened before multiplying, since an int32_t times 1048576 can pass 32 bits but stays far
  // inside 64. "1048576M" is exactly 2^40 and passes; "1048577M" is refused.
  const int64_t bytes = static_cast<int64_t>(number) * factor;
  if (bytes > (int64_t{1} << 40)) return false;
  out = bytes;
  return true;
}

constexpr std::string_view kXlatNames =
    "NONE, NO, 0, ALT, KOI, WIN, ALT-KOI, ALT-WIN, KOI-ALT, KOI-WIN, WIN-ALT or WIN-KOI";
constexpr std::string_view kYesNo = "YES, NO, ON, OFF, ENABLE, DISABLE, 1 or 0";

// One row per key; a new key is one more row.
constexpr Key kKeys[] = {
    {"MAILDIR", [](Run& run, const Str& value) {
       run.settings.maildir = DirectoryValue(value);
       return true;
     }},
    {"SPOOLDIR", [](Run& run, const Str& value) {
       run.settings.spooldir = DirectoryValue(value);
       return true;
     }},
    {"USERS", [](Run& run, const Str& value) {
       // Only this list passes the flag for "*"; in LOCALS and POSTMASTERS the word is an ordinary
       // entry. The scan the flag asks for waits until the whole file is read.
       AddWords(run.settings, value, run.settings.users, &run.settings.all_users);
       return true;
     }},
    {"LOCALS", [](Run& run, const Str& value) {
       AddWords(run.settings, value, run.settings.locals);
       return true;
     }},
    {"POSTMASTERS", [](Run& run, const Str& value) {
       AddWords(run.settings, value, run.settings.postmasters);
       return true;
     }},
    {"CONFIGFILE", [](Run& run, const Str& value) {
       run.settings.configfile = os::NativePath(value);
       return true;
     }},
    {"LOGFILE", [](Run& run, const Str& value) {
       run.log.SetFile(os::NativePath(value));
       return true;
     }},
    {"ALIAS", [](Run& run, const Str& value) {
       Settings& s = run.settings;
       if (value[0] == '%') {
         ReadListFile(s, value, s.alias);
         return true;
       }
       AliasGroup group;
       Str rest = value;
       Str word;
       while (NextWord(rest, word)) group.Add(word);
       s.alias.Add(std::move(group));
       return true;
     }},
    {"POP3TYPE", [](Run& run, const Str& value) {
       static constexpr std::array<std::string_view, 6> kWords = {"POP3D", "OS2POPS", "WEASEL", "UUPC_EXT",
                                                                  "MBOX", "MAILDIR"};
       return EnumValue(value, kPop3d, kWords, run.settings.pop3type);
     }, "1 to 4, POP3D, OS2POPS, WEASEL or UUPC_EXT"},
    {"XLAT", [](Run& run, const Str& value) { return ParseXlatName(value, run.settings.xlat); }, kXlatNames},
    {"BUILDENC", [](Run& run, const Str& value) { return ParseXlatName(value, run.settings.buildenc); },
     kXlatNames},
    {"NOLOG", [](Run& run, const Str& value) {
       Settings& s = run.settings;
       Str rest = UpperStr(value);
       Str word;
       while (NextWord(rest, word)) {
         if (!word.empty() && word[0] == '%') {
           // Names from the file go through a list of their own, because they arrive in the case
           // they were written in and are added to nolog in upper case.
           TextList names;
           ReadListFile(s, word, names, ListFileMode::kText);
           for (const std::string& name : names) s.nolog.Add(UpperCase(name));
         } else {
           s.nolog.Add(word);
         }
       }
       return true;
     }},
    {"ERRCFG", [](Run& run, const Str& value) {
       run.settings.errcfg = value;
       return true;
     }},
    {"ERRUSER", [](Run& run, const Str& value) {
       static constexpr std::array<std::string_view, 3> kWords = {"NONE", "BODY", "HEADER"};
       return EnumValue(value, kReportNone, kWords, run.settings.erruser);
     }, "0 to 2, NONE, BODY or HEADER"},
    {"ERRPOSTMASTER", [](Run& run, const Str& value) {
       static constexpr std::array<std::string_view, 4> kWords = {"NONE", "BODY", "HEADER", "FILE"};
       return EnumValue(value, kReportNone, kWords, run.settings.errpostmaster);
     }, "0 to 3, NONE, BODY, HEADER or FILE"},
    {"USERSFILE", [](Run& run, const Str& value) {
       Str rest = value;
       Str word;
       while (NextWord(rest, word)) ReadListFile(run.settings, word, run.settings.users, ListFileMode::kNameValue);
       return true;
     }},
    {"PASSWDFILE", [](Run& run, const Str& value) {
       Str rest = value;
       Str word;
       while (NextWord(rest, word)) {
         ReadListFile(run.settings, word, run.settings.users, ListFileMode::kPasswordFile);
       }
       return true;
     }},
    {"MAILEXT", [](Run& run, const Str& value) {
       // The dot is added when missing, so "ext" and ".ext" give the same setting; for UUPC_EXT
       // the scan cuts that many characters off each name found.
       run.settings.mailext = value[0] == '.' ? value : Str(".") + value;
       return true;
     }},
    {"USEMIME", [](Run& run, const Str& value) { return YesNoValue(value, run.settings.usemime); }, kYesNo},
    {"DUMMYTOUCAN", [](Run& run, const Str& value) {
       // Sets two settings from one value. Whichever of USEMIME and DUMMYTOUCAN stands later in
       // the file decides usemime: DUMMYTOUCAN ON and then USEMIME OFF leaves dummytoucan on and
       // usemime off.
       if (!YesNoValue(value, run.settings.dummytoucan)) return false;
       run.settings.usemime = run.settings.dummytoucan;
       return true;
     }, kYesNo},
    {"NEWSMTPD", [](Run& run, const Str& value) { return YesNoValue(value, run.settings.newsmtpd); }, kYesNo},
    {"LOGDETAIL", [](Run& run, const Str& value) { return YesNoValue(value, run.settings.logdetail); }, kYesNo},
    {"MAILBOXMODE", [](Run& run, const Str& value) { return FileModeValue(value, run.settings.mailboxmode); },
     "octal permission bits of at most 0666, such as 0660"},
    {"MAXREPORTS", [](Run& run, const Str& value) {
       int32_t number = 0;
       if (!StrToLong(value, number) || number < 0) return false;
       run.settings.maxreports = number;
       return true;
     }, "a whole number, 0 or more"},
    {"EXITCODES", [](Run& run, const Str& value) { return ExitCodesValue(value, run.settings.exitcodes); },
     "OS2 or SYSEXITS"},
    {"MAXMESSAGESIZE", [](Run& run, const Str& value) { return ByteSizeValue(value, run.settings.maxmessagesize); },
     "a size above 0: a number of bytes, or one with K or M after it"},
    {"LMTPTIMEOUT", [](Run& run, const Str& value) {
       int32_t number = 0;
       if (!StrToLong(value, number) || number < 1 || number > 86400) return false;
       run.settings.lmtptimeout = number;
       return true;
     }, "a number of seconds from 1 to 86400"},
    {"JOURNAL", [](Run& run, const Str& value) {
       // A local bool is needed because the setting has three states; without this key it keeps
       // kByConvention from the defaults, which neither YES nor NO can bring back.
       bool on = false;
       if (!YesNoValue(value, on)) return false;
       run.settings.journal = on ? JournalSetting::kOn : JournalSetting::kOff;
       return true;
     }, kYesNo},
    {"JOURNALDAYS", [](Run& run, const Str& value) {
       int32_t number = 0;
       if (!StrToLong(value, number) || number < 1) return false;
       run.settings.journaldays = number;
       return true;
     }, "a whole number of days, 1 or more"},
    {"DUPLICATES", [](Run& run, const Str& value) { return ParseDuplicates(value.view(), run.settings.drop_duplicates); },
     "KEEP or DROP"},
    {"RECIPIENTDELIMITER", [](Run& run, const Str& value) {
       // Characters that cannot be part of the split: blanks, "@", "/" and
       // control characters.
       for (char c : value.view()) {
         // The cast keeps bytes from 128 up out of the first test where char is signed; otherwise
         // they would compare below a blank and be refused.
         if (static_cast<unsigned char>(c) <= ' ' || c == '@' || c == '/' || c == '\\' || c == 127) return false;
       }
       run.settings.recipientdelimiter = value.str();
       return true;
     }, "one or more characters such as + or -, without blanks, @ or /"},
    {"DETAILFOLDER", [](Run& run, const Str& value) { return YesNoValue(value, run.settings.detailfolder); }, kYesNo},
    {"BODYLIMIT", [](Run& run, const Str& value) { return ByteSizeValue(value, run.settings.bodylimit); },
     "a size above 0: a number of bytes, or one with K or M after it"},
};

// Compares names exactly, so a row's name must be in the case the reader hands keys over in.
const Key* FindKey(const Str& key) {
  for (const Key& entry : kKeys) {
    if (key == entry.name) return &entry;
  }
  return nullptr;
}

// What is wrong with a line whose key is unknown or whose value is empty or
// not accepted.
std::string LineProblem(const Str& key, const Str& value) {
  // Meant for a line already refused: the handler is not run again, so a good value would be
  // called not accepted too. An unknown key wins over an empty value. For MAXREPORTS with "-1" the
  // text ends in "is not accepted; expected a whole number, 0 or more".
  const Key* entry = FindKey(key);
  if (entry == nullptr) {
    std::vector<std::string_view> names;
    for (const Key& k : kKeys) names.push_back(k.name);
    std::string what = "unknown key";
    std::string_view nearest = NearestWord(key.view(), names);
    if (!nearest.empty()) what.append(" (did you mean ").append(nearest).append("?)");
    return what;
  }
  if (value.empty()) return "empty value";
  std::string what = Quoted(value.view());
  what.append(" is not accepted");
  if (!entry->accepted.empty()) what.append("; expected ").append(entry->accepted);
  return what;
}

// Applies a key/value line; false when the key is unknown or the value empty
// or not accepted.
bool ApplyLine(Run& run, const Str& key, const Str& value) {
  // Stops empty values before a handler runs, since some handlers read value[0] without a test.
  if (value.empty()) return false;
  const Key* entry = FindKey(key);
  return entry != nullptr && entry->apply(run, value);
}

// ---------------------------------------------------------------- the file

void SetDefaults(Run& run) {
  // Lists are emptied so that nothing is added to the entries of an earlier load. The defaults of
  // locals and postmasters are filled in after the file is read, because their keys append and
  // would otherwise keep the default beside the given names.
  Settings& s = run.settings;
  s.maildir = os::NativePath("c:\\mptn\\etc\\mail\\");
  s.spooldir = os::NativePath("c:\\mptn\\etc\\spool\\");
  s.users.Clear();
  s.locals.Clear();
  s.postmasters.Clear();
  s.nolog.Clear();
  s.alias.Clear();
  s.configfile.clear();
  s.pop3type = kPop3d;
  s.xlat = kXlatNotSet;
  s.buildenc = kXlatNotSet;
  s.errcfg.clear();
  s.erruser = kReportNone;
  s.errpostmaster = kReportBody;
  s.mailext.clear();
  s.usemime = false;
  s.dummytoucan = false;
  s.newsmtpd = false;
  s.logdetail = false;
  s.mailboxmode = 0;
  s.maxreports = 10;
  s.maxmessagesize = 100 * 1048576;
  s.lmtptimeout = 300;
  s.journal = JournalSetting::kByConvention;
  s.journaldays = 7;
  s.drop_duplicates = false;
  s.recipientdelimiter.clear();
  s.detailfolder = false;
  s.bodylimit = 64 * 1024;
  s.all_users = false;
  s.rmail_envelope_lines = 5;
  run.log.SetFile("");
}

// Opens the file named with -c, or searches ETC's directory and then the
// program's; `found` becomes the name opened (or tried last). The reader
// holds the open's result as its status.
std::unique_ptr<LineReader> FindConfig(const std::string& given, std::string& found,
                                       std::string* tried = nullptr) {
  if (!given.empty()) {
    found = os::NativePath(given);
    return LineReader::Open(found);
  }
  std::string etc = os::GetEnvironment("ETC");
  if (!etc.empty()) {
    etc = os::NativePath(etc);
    AddBackslash(etc);
  }
  // Without ETC the directory is empty, so the first try is the bare name, looked up in the
  // current directory.
  found = etc + std::string(kConfigName);
  std::unique_ptr<LineReader> reader = LineReader::Open(found);
  // Any failure to open, not just a missing file, leads on to the program's directory.
  if (reader->TakeStatus() == 0) return reader;
  if (tried != nullptr) *tried = found + " or ";
  found = os::ExecutableDirectory() + std::string(kConfigName);
  reader = LineReader::Open(found);
  if (tried != nullptr) *tried += found;
  return reader;
}

std::unique_ptr<LineReader> OpenConfig(Run& run) {
  Settings& s = run.settings;
  // After a search the reason on standard error names both files tried.
  std::string tried;
  std::unique_ptr<LineReader> reader = FindConfig(run.params.cfgname, s.cfgname, &tried);
  CheckConfigFileError(run.params.cfgname.empty() ? std::string("Error opening config file POSTVANE.CFG")
                                                  : "Error opening config file " + s.cfgname,
                       reader->TakeStatus(), tried.empty() ? std::string() : "Error opening config file " + tried);
  return reader;
}

ConfigProblem LineProblemAt(const Run& run, int32_t line_number, uint32_t status, const Str& key,
                            const Str& value) {
  ConfigProblem problem;
  problem.file = run.settings.cfgname;
  problem.line = line_number;
  problem.key = key.str();
  // The reader's status is looked at first, because LineProblem can only judge a key and value
  // that were read properly.
  if (status == LineReader::kNoSeparator) {
    problem.what = std::string(kNoSeparatorProblem);
  } else if (status != LineReader::kReadOk) {
    problem.what = "the line cannot be read: " + os::FailureText(status);
  } else {
    problem.what = LineProblem(key, value);
  }
  return problem;
}

[[noreturn]] void LineError(const Run& run, const ConfigProblem& problem) {
  ConfigLineError("Config file " + run.settings.cfgname + " - error in line " + IntToStr(problem.line).str(),
                  ProblemText(problem));
}

// Applies one line while checking: a list file that cannot be read is a
// problem of the line, not the end of the check.
bool ApplyLineChecking(Run& run, const Str& key, const Str& value, int32_t line_number, ConfigCheck& check) {
  try {
    return ApplyLine(run, key, value);
  } catch (const FatalExit& exit) {
    // The problem is recorded here, so true is returned to keep the caller from adding a second
    // one for the same line. Entries read before the failure stay in their lists.
    check.problems.push_back({run.settings.cfgname, line_number, key.str(), exit.reason});
    return true;
  }
}

// Relies on the reader's options, which leave single blanks and none at the ends: "joe ann" gives
// "ann". The view points into value and must not outlive it.
std::string_view LastWord(const Str& value) {
  const std::string_view v = value.view();
  const size_t blank = v.rfind(' ');
  return blank == std::string_view::npos ? v : v.substr(blank + 1);
}

// A USERS word that is an entry itself: no list file, no "*".
bool IsEntryWord(std::string_view word) { return !word.empty() && word[0] != '%' && word != "*"; }

// When a USERS line was cut inside its last word and that word became an
// entry (it was no list file and no "*"), notes the entry's position once the
// line has been applied.
struct NoteCutUser {
  const Settings& settings;
  bool cut;
  size_t users_before;
  std::vector<size_t>& cut_users;
  // Runs at the end of each pass that read a line, whichever continue ends it, so the checking and
  // the normal path are both covered. The size test keeps a line that added nothing from marking
  // an entry of an earlier line.
  ~NoteCutUser() {
    if (cut && settings.users.size() > users_before) cut_users.push_back(settings.users.size() - 1);
  }
};

}  // namespace

void LoadMainConfig(Run& run, ConfigCheck* check) {
  SetDefaults(run);
  std::unique_ptr<LineReader> reader = OpenConfig(run);
  Settings& s = run.settings;
  // Must follow OpenConfig, which fills in cfgname, and precede the loop, because list files named
  // by a line are also looked for in home_dir.
  s.home_dir = std::string(DirectoryPart(s.cfgname));
  reader->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);

  Str key;
  Str value;
  std::vector<size_t> cut_users;  // the USERS entries a cut line ended in
  for (;;) {
    uint32_t status = reader->ReadKeyValue(key, value);
    if (status == LineReader::kEndOfFile) break;
    reader->TakeStatus();
    const int32_t line_number = reader->LineNumber();
    const size_t users_before = s.users.size();
    // Built before the line is applied, because it must hold the size of USERS from before. It
    // watches only lines whose last word becomes an entry; a cut list-file name or "*" is left
    // out.
    NoteCutUser note{s, reader->LastValueCut() && status == LineReader::kReadOk && key == "USERS" && IsEntryWord(LastWord(value)),
                     users_before, cut_users};
    if (check != nullptr) {
      // Recorded even when the line is then refused, and overwritten by a later line with the same
      // key; the USERS problems found after the loop take their line number from here.
      check->key_lines[key.str()] = line_number;
      if (status == LineReader::kReadOk && ApplyLineChecking(run, key, value, line_number, *check)) continue;
      check->problems.push_back(LineProblemAt(run, line_number, status, key, value));
      // A missing separator or a refused value spoils one line only, while any other status means
      // reading failed, so the check stops there.
      if (status != LineReader::kReadOk && status != LineReader::kNoSeparator) break;
      continue;
    }
    if (status != LineReader::kReadOk || !ApplyLine(run, key, value)) {
      LineError(run, LineProblemAt(run, line_number, status, key, value));
    }
  }
  reader->Close();

  if (s.locals.empty()) s.locals.Add("localhost");
  if (s.postmasters.empty()) s.postmasters.Add("postmaster");
  // Waits for the end of the file because the scan depends on MAILDIR, POP3TYPE and MAILEXT, which
  // may stand after USERS. It appends, so the positions in cut_users still hold for the next call.
  if (s.all_users) ScanMailboxes(s);
  DropRefusedFolderEntries(run, check, cut_users);
  // Derived after the loop so that the last NEWSMTPD line counts, wherever it stands.
  s.rmail_envelope_lines = s.newsmtpd ? 6 : 5;
  // Comes after the file is read so that a convention given in the run's parameters wins over
  // EXITCODES.
  if (run.params.exit_codes_given) s.exitcodes = run.params.exit_codes;
}

// Looks ahead for two values without touching a Run: a file that cannot be opened gives
// EarlySettings as constructed, and lines without a separator or a value are passed over. It
// searches through FindConfig as the full load does, so both look in the same places.
EarlySettings PeekMainConfig(const std::string& cfgname) {
  EarlySettings early;
  std::string found;
  std::unique_ptr<LineReader> reader = FindConfig(cfgname, found);
  if (reader->TakeStatus() != 0) return early;
  reader->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);
  Str key;
  Str value;
  for (;;) {
    uint32_t status = reader->ReadKeyValue(key, value);
    reader->TakeStatus();
    if (status == LineReader::kEndOfFile) break;
    if (status == LineReader::kNoSeparator || value.empty()) continue;
    if (status != LineReader::kReadOk) break;
    // A later line replaces an earlier one, but a word ExitCodesValue refuses leaves the earlier
    // convention in place.
    if (key == "EXITCODES") ExitCodesValue(value, early.exitcodes);
    if (key == "LOGFILE") early.logfile = os::NativePath(value);
  }
  reader->Close();
  return early;
}

bool ParseDuplicates(std::string_view value, bool& drop) {
  const std::string upper = UpperCase(value);
  // Both words are tested before anything is written, so drop is untouched when false is returned.
  if (upper != "KEEP" && upper != "DROP") return false;
  drop = upper == "DROP";
  return true;
}

}  // namespace pv
