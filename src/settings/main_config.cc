#include "settings/main_config.h"

#include <array>
#include <memory>
#include <string>

#include "frame/fatal.h"
#include "message/charset.h"
#include "message/line_reader.h"
#include "message/text_operations.h"
#include "platform/os.h"
#include "settings/list_files.h"
#include "settings/mailbox_scan.h"

namespace pv {

namespace {

constexpr std::string_view kConfigName = "POSTVANE.CFG";

// ---------------------------------------------------------------- value forms

// A directory: native, ending in the separator.
std::string DirectoryValue(const Str& value) {
  std::string dir = os::NativePath(value);
  AddBackslash(dir);
  return dir;
}

// A number in [minimum, minimum + words.size() - 1], or one of the words,
// which name those numbers in order.
template <size_t N>
bool EnumValue(const Str& value, int minimum, const std::array<std::string_view, N>& words, int& out) {
  int32_t number = 0;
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

// Words of a list value: "%" + name reads that list file (text mode) into
// the list, any other word is added as it stands; when `star` is given, the
// word "*" turns it on instead.
void AddWords(Settings& settings, Str value, TextList& list, bool* star = nullptr) {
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
};

// Octal permission bits of files, "0660" or "660": at most 0666, no x bits.
bool FileModeValue(const Str& value, uint32_t& out) {
  std::string_view digits = value.view();
  if (digits.empty() || digits.size() > 4) return false;
  uint32_t bits = 0;
  for (char c : digits) {
    if (c < '0' || c > '7') return false;
    bits = bits * 8 + static_cast<uint32_t>(c - '0');
  }
  if ((bits & ~0666u) != 0) return false;
  out = bits;
  return true;
}

constexpr std::array<Key, 22> kKeys = {{
    {"MAILDIR", [](Run& run, const Str& value) {
       run.settings.maildir = DirectoryValue(value);
       return true;
     }},
    {"SPOOLDIR", [](Run& run, const Str& value) {
       run.settings.spooldir = DirectoryValue(value);
       return true;
     }},
    {"USERS", [](Run& run, const Str& value) {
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
       static constexpr std::array<std::string_view, 4> kWords = {"POP3D", "OS2POPS", "WEASEL", "UUPC_EXT"};
       return EnumValue(value, kPop3d, kWords, run.settings.pop3type);
     }},
    {"XLAT", [](Run& run, const Str& value) { return ParseXlatName(value, run.settings.xlat); }},
    {"BUILDENC", [](Run& run, const Str& value) { return ParseXlatName(value, run.settings.buildenc); }},
    {"NOLOG", [](Run& run, const Str& value) {
       Settings& s = run.settings;
       Str rest = UpperStr(value);
       Str word;
       while (NextWord(rest, word)) {
         if (!word.empty() && word[0] == '%') {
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
     }},
    {"ERRPOSTMASTER", [](Run& run, const Str& value) {
       static constexpr std::array<std::string_view, 4> kWords = {"NONE", "BODY", "HEADER", "FILE"};
       return EnumValue(value, kReportNone, kWords, run.settings.errpostmaster);
     }},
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
       run.settings.mailext = value[0] == '.' ? value : Str(".") + value;
       return true;
     }},
    {"USEMIME", [](Run& run, const Str& value) { return YesNoValue(value, run.settings.usemime); }},
    {"DUMMYTOUCAN", [](Run& run, const Str& value) {
       if (!YesNoValue(value, run.settings.dummytoucan)) return false;
       run.settings.usemime = run.settings.dummytoucan;
       return true;
     }},
    {"NEWSMTPD", [](Run& run, const Str& value) { return YesNoValue(value, run.settings.newsmtpd); }},
    {"MAILBOXMODE", [](Run& run, const Str& value) { return FileModeValue(value, run.settings.mailboxmode); }},
}};

// Applies a key/value line; false when the key is unknown or the value empty
// or not accepted.
bool ApplyLine(Run& run, const Str& key, const Str& value) {
  if (value.empty()) return false;
  for (const Key& entry : kKeys) {
    if (key == entry.name) return entry.apply(run, value);
  }
  return false;
}

// ---------------------------------------------------------------- the file

void SetDefaults(Run& run) {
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
  s.mailboxmode = 0;
  s.all_users = false;
  s.rmail_envelope_lines = 5;
  run.log.SetFile("");
}

// Opens the -c file, or searches ETC and then the program's directory.
std::unique_ptr<LineReader> OpenConfig(Run& run) {
  Settings& s = run.settings;
  if (!run.params.cfgname.empty()) {
    s.cfgname = os::NativePath(run.params.cfgname);
    std::unique_ptr<LineReader> reader = LineReader::Open(s.cfgname);
    CheckFileError("Error opening config file " + s.cfgname, reader->TakeStatus());
    return reader;
  }
  std::string etc = os::GetEnvironment("ETC");
  if (!etc.empty()) {
    etc = os::NativePath(etc);
    AddBackslash(etc);
  }
  s.cfgname = etc + std::string(kConfigName);
  std::unique_ptr<LineReader> reader = LineReader::Open(s.cfgname);
  if (reader->TakeStatus() == 0) return reader;
  s.cfgname = os::ExecutableDirectory() + std::string(kConfigName);
  reader = LineReader::Open(s.cfgname);
  CheckFileError("Error opening config file POSTVANE.CFG", reader->TakeStatus());
  return reader;
}

[[noreturn]] void LineError(const Run& run, int32_t line_number) {
  FatalError("Config file " + run.settings.cfgname + " - error in line " + IntToStr(line_number).str());
}

}  // namespace

void LoadMainConfig(Run& run) {
  SetDefaults(run);
  std::unique_ptr<LineReader> reader = OpenConfig(run);
  Settings& s = run.settings;
  s.home_dir = std::string(DirectoryPart(s.cfgname));
  reader->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);

  Str key;
  Str value;
  for (;;) {
    uint32_t status = reader->ReadKeyValue(key, value);
    if (status == LineReader::kEndOfFile) break;
    reader->TakeStatus();
    if (status != LineReader::kReadOk || !ApplyLine(run, key, value)) LineError(run, reader->LineNumber());
  }
  reader->Close();

  if (s.locals.empty()) s.locals.Add("localhost");
  if (s.postmasters.empty()) s.postmasters.Add("postmaster");
  if (s.all_users) ScanMailboxes(s);
  s.rmail_envelope_lines = s.newsmtpd ? 6 : 5;
}

}  // namespace pv
