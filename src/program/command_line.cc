/*
 * Turns the argument words into run.params in one pass, then checks the result as a whole. A word
 * that follows an option with a value is consumed as that value first; other words are tried as
 * long options, then as switches, then as positional arguments. Refusals come back as false with a
 * reason, while an address file without usable addresses goes to FatalError. Two smaller scans
 * pick a single setting out of the same words without a Run, and they have to skip option values
 * the way the full parse does.
 */
#include "program/command_line.h"

#include "frame/fatal.h"
#include "message/address.h"
#include "message/charset.h"
#include "platform/os.h"
#include "settings/list_files.h"

namespace pv {

std::string UsageText() {
  std::string text;
  text.append(kBanner);
  text.append("\r\n");
  text.append("Usage:    POSTVANE [-k] [-l] [-0] [-b] [-w] [-n] [-c cfgname] [-t To] [-f From]\r\n");
  text.append("                   [-s Subject] [-e XLAT] <Config> [Filename] [Filename2]\r\n");
  text.append("\r\n");
  static const char* const kOptions[] = {
      "   -k          Kill original msg's",
      "   -l          Filename parameter is list of msg files",
      "   -c cfgname  Set other config file name",
      "   -0          Always return ERRORLEVEL=0 for not-fatal errors",
      "   -b          Build (create) new mail",
      "   -w          Weasel mode, with Filename & Filename2 parameters",
      "   -n          Do not log this msg's",
      "   -t To       Define recipient of mail (or -t %filename)",
      "   -f From     Define sender of mail",
      "   -s Subject  Define subject for created mail",
      "   -e XLAT     Define mail encoding (none, alt, koi, win)",
  };
  for (const char* line : kOptions) {
    text.append(line);
    text.append("\r\n");
  }
  return text;
}

namespace {

// The option whose value the next word supplies; with kNone the next word is read as an option or
// a positional argument.
enum class Pending { kNone, kConfigFile, kTo, kFrom, kSubject, kXlat };

// --recipient=ADDR: the text after "=" is one recipient address exactly as
// given; a leading "%" is part of the address and names no list file, so
// that what a mail server passes can never make the run read a file. False
// for an empty address: the usage screen.
bool TakeLiteralRecipient(std::string_view address, AddressList& to) {
  if (address.empty()) return false;
  AddressEntry entry;
  // A longer address is cut to its first Str::kCapacity characters, not refused.
  entry.address = address.substr(0, Str::kCapacity);
  to.Add(std::move(entry));
  return true;
}

// The long options of a run: the word, and what it sets (with the text after
// "=" for an option that takes a value); false refuses the value (the usage
// screen).
struct LongOption {
  std::string_view name;
  bool takes_value;
  bool (*take)(RunParameters& params, std::string_view value);
  std::string_view refused = {};  // what is wrong with a value it refuses
};

// "sysexits" or "os2", in any letter case.
bool TakeExitConvention(std::string_view value, RunParameters& p) {
  const std::string upper = UpperCase(std::string(value));
  if (upper == "SYSEXITS") {
    p.exit_codes = ExitConvention::kSysexits;
  } else if (upper == "OS2") {
    p.exit_codes = ExitConvention::kOs2;
  } else {
    return false;
  }
  // Tells a convention that was named from one that was merely left at its initial value.
  p.exit_codes_given = true;
  return true;
}

// The entries without a value return the result of the assignment, which is true, so they are
// never refused. Only entries that take a value can be, and those carry the text for the usage
// error.
constexpr LongOption kLongOptions[] = {
    {"--check", false, [](RunParameters& p, std::string_view) { return p.check = true; }},
    {"--trace", false, [](RunParameters& p, std::string_view) { return p.trace = true; }},
    {"--recipient", true,
     [](RunParameters& p, std::string_view value) { return TakeLiteralRecipient(value, p.to); },
     "an empty address after --recipient="},
    {"--sweep", false, [](RunParameters& p, std::string_view) { return p.sweep = true; }},
    {"--exit-codes", true,
     [](RunParameters& p, std::string_view value) { return TakeExitConvention(value, p); },
     "--exit-codes= takes sysexits or os2"},
    {"--lmtp", false, [](RunParameters& p, std::string_view) { return p.lmtp = true; }},
};

// The long options that each make a run of another kind; two of them
// exclude each other.
struct RunKind {
  std::string_view name;
  bool RunParameters::*flag;
};
// Pointers to members let ParseCommandLine test the flags in one loop. Another exclusive kind of
// run needs a row here as well as in kLongOptions.
constexpr RunKind kRunKinds[] = {
    {"--check", &RunParameters::check},
    {"--trace", &RunParameters::trace},
    {"--sweep", &RunParameters::sweep},
    {"--lmtp", &RunParameters::lmtp},
};

// The row of a long option; null for any other word, which stays a
// positional argument as it always was.
const LongOption* FindLongOption(std::string_view arg, std::string_view& value) {
  // Names match in their exact case only. "--exit-codes=os2" gives the value "os2", while
  // "--recipient" without "=" and "--check=1" match no row. The value points into arg, so it is
  // valid only as long as that word is.
  for (const LongOption& option : kLongOptions) {
    if (!option.takes_value && arg == option.name) return &option;
    if (option.takes_value && arg.size() > option.name.size() && arg.substr(0, option.name.size()) == option.name &&
        arg[option.name.size()] == '=') {
      value = arg.substr(option.name.size() + 1);
      return &option;
    }
  }
  return nullptr;
}

void Why(std::string* why, std::string_view text) {
  if (why != nullptr) *why = std::string(text);
}

// False when the value is refused (an unknown -e name): the usage screen.
bool TakeValue(Pending pending, const std::string& value, Run& run) {
  RunParameters& p = run.params;
  switch (pending) {
    case Pending::kConfigFile:
      p.cfgname = os::NativePath(value);
      break;
    case Pending::kTo:
      // The "%" is dropped before the rest is used as a file name: "%list.txt" reads list.txt.
      if (!value.empty() && value[0] == '%') {
        ReadListFile(run.settings, std::string_view(value).substr(1), p.to);
      } else {
        ParseAddresses(p.to, value);
      }
      break;
    case Pending::kFrom:
      ParseAddresses(p.from, value);
      break;
    case Pending::kSubject:
      p.subject = value;
      break;
    case Pending::kXlat:
      if (!ParseXlatName(value, p.xlat)) return false;
      break;
    case Pending::kNone:
      break;
  }
  return true;
}

// Weasel mode: the address file gives the sender (its first address) and the
// recipients (all the others); addresses from -t and -f are dropped.
void ReadWeaselAddresses(Run& run) {
  RunParameters& p = run.params;
  p.to.Clear();
  p.from.Clear();
  ReadListFile(run.settings, p.filename2, p.to);
  if (p.to.empty()) FatalError("No addresses in " + p.filename2 + " found");
  AddressList recipients;
  bool first = true;
  // The file was read whole into p.to and is now split: addresses a, b and c give sender a and
  // recipients b and c. The recipients gather in a list of their own because p.to is still being
  // walked.
  for (const AddressEntry& entry : p.to) {
    if (first) {
      AddAddressCopy(p.from, entry);
      first = false;
    } else {
      AddAddressCopy(recipients, entry);
    }
  }
  p.to = std::move(recipients);
  // A file with a single address passes the first test, fills only the sender and ends here.
  if (p.to.empty()) FatalError("No recipient addresses in " + p.filename2 + " found");
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, Run& run, std::string* why) {
  if (args.empty()) {
    Why(why, "no arguments given");
    return false;
  }
  RunParameters& p = run.params;
  // Starts from the defaults, so that nothing set in this Run's parameters before the call
  // survives.
  p = RunParameters();
  Pending pending = Pending::kNone;
  std::string pending_option;
  int positional = 0;
  for (const std::string& arg : args) {
    // The value is taken whatever it looks like: "-s --check" makes "--check" the subject and asks
    // for no check run.
    if (pending != Pending::kNone) {
      if (!TakeValue(pending, arg, run)) {
        Why(why, "unknown encoding \"" + arg + "\" after -e; known: none, alt, koi, win and their pairs");
        return false;
      }
      pending = Pending::kNone;
      continue;
    }
    std::string_view long_value;
    if (const LongOption* option = FindLongOption(arg, long_value)) {
      if (!option->take(p, long_value)) {
        Why(why, option->refused);
        return false;
      }
      continue;
    }
    std::string upper = UpperCase(arg);
    // Kept as typed for the message about a missing value. Switches without a value are noted too,
    // but the name is read only when the last word was an option still waiting, and then it is
    // that option's.
    if (upper.size() == 2 && upper[0] == '-') pending_option = arg;
    // Switches match in either letter case. A word that matches none falls through to the
    // positional count: block name, then Filename, then Filename2 if -w has already been seen.
    if (upper == "-K") p.kill = true;
    else if (upper == "-L") p.list = true;
    else if (upper == "-0") p.zero = true;
    else if (upper == "-B") p.build = true;
    else if (upper == "-W") p.weasel = true;
    else if (upper == "-N") p.no_log = true;
    else if (upper == "-C") pending = Pending::kConfigFile;
    else if (upper == "-T") pending = Pending::kTo;
    else if (upper == "-F") pending = Pending::kFrom;
    else if (upper == "-S") pending = Pending::kSubject;
    else if (upper == "-E") pending = Pending::kXlat;
    else if (positional == 0) p.config = arg, ++positional;
    else if (positional == 1) p.filename = os::NativePath(upper), ++positional;
    else if (positional == 2 && p.weasel) p.filename2 = os::NativePath(upper), ++positional;
    else {
      Why(why, "unexpected argument \"" + arg + "\" (a third file name needs -w before it)");
      return false;
    }
  }
  if (pending != Pending::kNone) {
    Why(why, "option " + pending_option + " needs a value");
    return false;
  }
  std::string_view kind;
  // Each flag is looked at once, so "--check --check" passes. "--check --sweep" sets kind to
  // "--check" at the first row and is refused at the row of --sweep.
  for (const RunKind& other : kRunKinds) {
    if (!(p.*other.flag)) continue;
    if (!kind.empty()) {
      Why(why, std::string(kind) + " and " + std::string(other.name) + " exclude each other");
      return false;
    }
    kind = other.name;
  }
  // This kind of run and the sweep below return before the <Config> test, since they name no
  // block.
  if (p.check) {
    if (positional == 0) return true;
    Why(why, "--check takes no block name or file names, only -c cfgname");
    return false;
  }
  if (p.sweep) {
    if (positional == 0) return true;
    Why(why, "--sweep takes no block name or file names, only -c cfgname");
    return false;
  }
  // Also catches an empty first argument, which counts as positional but names no block.
  if (p.config.empty()) {
    Why(why, "no <Config> block name given");
    return false;
  }
  if (p.lmtp) {
    // The client names the sender and the recipients of each message.
    if (positional > 1 || p.list || p.weasel || p.build || p.kill || p.zero || !p.to.empty() ||
        !p.from.empty() || !p.subject.empty() || p.trace) {
      // -c, -n and -e are absent from the condition above, and that is what lets them through. A
      // new switch that makes no sense here has to be added to it.
      Why(why, "--lmtp takes only -c cfgname, -n, -e XLAT and the <Config> block name");
      return false;
    }
    return true;
  }
  if (p.list && p.filename.empty()) {
    Why(why, "-l needs a Filename that lists the message files");
    return false;
  }
  if (p.weasel && p.filename2.empty()) {
    Why(why, "-w needs Filename and Filename2");
    return false;
  }
  // The defaults fill only a list that is still empty. With -w as well they do not last, because
  // ReadWeaselAddresses clears both lists.
  if (p.build) {
    if (p.to.empty()) ParseAddresses(p.to, "postmaster");
    if (p.from.empty()) ParseAddresses(p.from, "Postvane");
  }
  // Comes last, so that the address file is read only after the arguments have passed the checks
  // above.
  if (p.weasel) ReadWeaselAddresses(run);
  return true;
}

// A refused value leaves *convention alone, and the last accepted one wins: "--exit-codes=os2
// --exit-codes=sysexits" gives kSysexits.
bool ExitConventionArgument(const std::vector<std::string>& args, ExitConvention* convention) {
  bool given = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string upper = UpperCase(args[i]);
    // The next word is a value and must not be read as an option: "-s --exit-codes=os2" only sets
    // a subject. An option with a value that is added to ParseCommandLine belongs here and in
    // ConfigFileArgument too.
    if (upper == "-C" || upper == "-T" || upper == "-F" || upper == "-S" || upper == "-E") {
      ++i;
      continue;
    }
    std::string_view value;
    const LongOption* option = FindLongOption(args[i], value);
    RunParameters params;
    if (option != nullptr && option->name == "--exit-codes" && TakeExitConvention(value, params)) {
      *convention = params.exit_codes;
      given = true;
    }
  }
  return given;
}

std::string ConfigFileArgument(const std::vector<std::string>& args) {
  std::string cfgname;
  // Stopping one word early keeps args[i + 1] in range, so a -c in last place is ignored. When -c
  // is repeated, the last value wins, as in the full parse.
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    std::string upper = UpperCase(args[i]);
    if (upper == "-C") cfgname = args[i + 1];
    // In "-t -c x" the "-c" is the value of -t, so skipping it leaves the result empty.
    if (upper == "-C" || upper == "-T" || upper == "-F" || upper == "-S" || upper == "-E") ++i;
  }
  return cfgname;
}

}  // namespace pv
