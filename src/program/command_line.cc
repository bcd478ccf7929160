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

enum class Pending { kNone, kConfigFile, kTo, kFrom, kSubject, kXlat };

// False when the value is refused (an unknown -e name): the usage screen.
bool TakeValue(Pending pending, const std::string& value, Run& run) {
  RunParameters& p = run.params;
  switch (pending) {
    case Pending::kConfigFile:
      p.cfgname = os::NativePath(value);
      break;
    case Pending::kTo:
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
  for (const AddressEntry& entry : p.to) {
    if (first) {
      AddAddressCopy(p.from, entry);
      first = false;
    } else {
      AddAddressCopy(recipients, entry);
    }
  }
  p.to = std::move(recipients);
  if (p.to.empty()) FatalError("No recipient addresses in " + p.filename2 + " found");
}

}  // namespace

bool ParseCommandLine(const std::vector<std::string>& args, Run& run) {
  if (args.empty()) return false;
  RunParameters& p = run.params;
  p = RunParameters();
  Pending pending = Pending::kNone;
  int positional = 0;
  for (const std::string& arg : args) {
    if (pending != Pending::kNone) {
      if (!TakeValue(pending, arg, run)) return false;
      pending = Pending::kNone;
      continue;
    }
    std::string upper = UpperCase(arg);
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
    else if (arg == "--sweep") p.sweep = true;
    else if (positional == 0) p.config = arg, ++positional;
    else if (positional == 1) p.filename = os::NativePath(upper), ++positional;
    else if (positional == 2 && p.weasel) p.filename2 = os::NativePath(upper), ++positional;
    else return false;
  }
  if (p.sweep && pending == Pending::kNone) return true;  // only -c counts
  if (pending != Pending::kNone || p.config.empty() || (p.list && p.filename.empty()) ||
      (p.weasel && p.filename2.empty())) {
    return false;
  }
  if (p.build) {
    if (p.to.empty()) ParseAddresses(p.to, "postmaster");
    if (p.from.empty()) ParseAddresses(p.from, "Postvane");
  }
  if (p.weasel) ReadWeaselAddresses(run);
  return true;
}

int ExitCode(const RunParameters& params, int32_t exit_result) {
  int code = params.zero ? 0 : exit_result;
  if (code != 0) code = 1;
  if (params.weasel) code += 2;
  return code;
}

}  // namespace pv
