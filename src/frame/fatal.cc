/*
 * Builds the reports for a fatal end and throws them as FatalExit. FatalExitOf serves plain texts,
 * FileErrorOf serves failures that carry an error number; the public functions call one of them,
 * and some replace the reason or set config_error before the throw. For a file error the console
 * takes its wording from SystemErrorText, while the reason uses os::FailureText.
 */
#include "frame/fatal.h"

namespace pv {

namespace {

FatalExit FatalExitOf(std::string_view text) {
  FatalExit exit;
  exit.console.append(kBanner);
  // kBanner already ends in CR LF, so this second one makes the empty line before the text.
  exit.console.append("\r\n");
  exit.console.append(text);
  exit.console.append("\r\n");
  exit.log_text = "FATAL ERROR: ";
  exit.log_text.append(text);
  exit.reason = std::string(text);
  return exit;
}

}  // namespace

void FatalError(std::string_view text) { throw FatalExitOf(text); }

void ConfigLineError(std::string_view text, std::string_view reason) {
  FatalExit exit = FatalExitOf(text);
  // Console and log keep text; only the reason is replaced.
  exit.reason = std::string(reason);
  exit.config_error = true;
  throw exit;
}

namespace {

FatalExit FileErrorOf(std::string_view where, os::ErrorCode code) {
  std::string location;
  if (where.empty()) {
    location = "File error:";
  } else if (where.front() == '#') {
    location = "File error at ";
    location.append(where);
    location += ':';
  } else {
    location = std::string(where);
  }
  FatalExit exit;
  exit.console.append(kBanner);
  exit.console.append("\r\n");
  exit.console.append(location);
  exit.console.append("\r\n");
  exit.console.append(SystemErrorText(code));
  // The console is already composed, so only log and reason lose the colon: "#12" with code 5 logs
  // "FATAL ERROR: File error at #12. Code=5".
  if (!location.empty() && location.back() == ':') location.pop_back();
  exit.log_text = "FATAL ERROR: " + location + ". Code=" + Int64ToStr(code).str();
  // A location that is only a code names the file it failed on, when the
  // failure that gave the number was a file's.
  std::string named = location;
  if (where.empty() || where.front() == '#') {
    const std::string file = os::FailedFilePath(code);
    if (!file.empty()) named += " (" + file + ")";
  }
  exit.reason = named + ": " + os::FailureText(code) + " (error " + Int64ToStr(code).str() + ")";
  exit.error = code;
  return exit;
}

}  // namespace

void FileErrorExit(std::string_view where, os::ErrorCode code) { throw FileErrorOf(where, code); }

void FileErrorExit(std::string_view where, os::ErrorCode code, std::string_view reason) {
  FatalExit exit = FileErrorOf(where, code);
  exit.reason = std::string(reason);
  throw exit;
}

void CheckFileError(std::string_view where, os::ErrorCode code) {
  if (code != 0) FileErrorExit(where, code);
}

void CheckConfigFileError(std::string_view where, os::ErrorCode code, std::string_view file) {
  if (code == 0) return;
  FatalExit exit = FileErrorOf(where, code);
  // Only the reason is taken from this second report; console and log text still show where.
  if (!file.empty()) exit.reason = FileErrorOf(file, code).reason;
  exit.config_error = true;
  throw exit;
}

std::string SystemErrorText(os::ErrorCode code) {
  std::string text;
  if (os::SystemMessage(code, &text)) {
    if (text.size() > 255) text.resize(255);
    return text;
  }
  return " <!!!> Error = " + Int64ToStr(code).str() +
         "\r\n\r\nNo help is available for the message ID number requested.\r\n";
}

void EraseFile(Str& name) {
  if (name.empty()) return;
  os::DeleteFile(name.view());
  name.clear();
}

void EraseFile(std::string& name) {
  if (name.empty()) return;
  // The result is ignored and the name emptied regardless, so a repeated call does nothing.
  os::DeleteFile(name);
  name.clear();
}

}  // namespace pv
