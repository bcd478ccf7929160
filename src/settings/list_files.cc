#include "settings/list_files.h"

#include <string>

#include "frame/fatal.h"
#include "message/line_reader.h"
#include "message/text_operations.h"
#include "platform/os.h"

namespace pv {

namespace {

// The most a list file may hold. Its entries are kept in memory for the
// whole run, and a list file is named by whoever writes a rule, a
// configuration line or a command line.
constexpr uint64_t kListFileLimit = 64u << 20;

// Whether an open failed because nothing is there (rather than because what
// is there was refused).
bool NotThere(uint32_t status) {
  return status == os::kFileNotFound || status == os::kPathNotFound || status == os::kOpenFailed;
}

// Opens the list file under its own name, else in the home directory, and
// hands every significant line to take_line. `name` has its "%" dropped.
// A device, FIFO, socket or directory, and a file over the limit, are
// refused; when the home directory has no such file either, the refusal is
// the error reported.
template <typename TakeLine>
void ForEachListLine(const Settings& settings, std::string_view name, TakeLine take_line) {
  std::string native = os::NativePath(name);
  std::unique_ptr<LineReader> reader = LineReader::Open(native, kListFileLimit);
  uint32_t status = reader->TakeStatus();
  bool too_large = reader->TooLarge();
  if (status != 0) {
    const uint32_t first = status;
    reader = LineReader::Open(settings.home_dir + native, kListFileLimit);
    status = reader->TakeStatus();
    if (status != 0 && NotThere(status) && !NotThere(first)) {
      status = first;
    } else {
      too_large = reader->TooLarge();
    }
  }
  const std::string where = "Cannot open file (1) " + std::string(name);
  if (too_large) {
    FileErrorExit(where, status, where + ": larger than the limit of " + IntToStr(kListFileLimit >> 20).str() +
                                     " MiB for a list file");
  }
  CheckFileError(where, status);
  reader->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);
  Str line;
  for (;;) {
    status = reader->ReadTextLine(line);
    if (status == LineReader::kEndOfFile) break;
    CheckFileError("Reading file " + std::string(name) + " error", status);
    take_line(line);
  }
  reader->Close();
}

// The name without its "%"; false when there is nothing to read.
bool ListFileName(std::string_view& name) {
  if (name.empty()) return false;
  if (name.front() == '%') name.remove_prefix(1);
  return true;
}

// The text in front of the first `separator`, trailing blanks removed.
std::string_view NameBefore(std::string_view line, size_t separator) {
  return TrimRightView(line.substr(0, separator));
}

}  // namespace

void ReadListFile(Settings& settings, std::string_view name, TextList& target, ListFileMode mode) {
  if (!ListFileName(name)) return;
  const bool into_users = &target == &settings.users;
  ForEachListLine(settings, name, [&](const Str& line) {
    std::string_view text = line.view();
    switch (mode) {
      case ListFileMode::kNameValue: {
        size_t equals = text.find('=');
        if (equals == std::string_view::npos || UpperStr(text.substr(0, 3)) == "SET") return;
        std::string_view user = NameBefore(text, equals);
        if (!user.empty()) target.Add(user);
        return;
      }
      case ListFileMode::kPasswordFile: {
        size_t colon = text.find(':');
        if (colon == std::string_view::npos || text.back() != ':') return;
        std::string_view user = NameBefore(text, colon);
        if (!user.empty()) target.Add(user);
        return;
      }
      case ListFileMode::kText:
      case ListFileMode::kAddresses:
      case ListFileMode::kAlias:
        if (into_users && text == "*") {
          settings.all_users = true;
        } else {
          target.Add(text);
        }
        return;
    }
  });
}

void ReadListFile(Settings& settings, std::string_view name, AddressList& target) {
  if (!ListFileName(name)) return;
  ForEachListLine(settings, name, [&](const Str& line) {
    ParseAddresses(target, line == "<>" ? std::string_view("unknown@unknown") : line.view());
  });
}

void ReadListFile(Settings& settings, std::string_view name, AliasGroups& target) {
  if (!ListFileName(name)) return;
  ForEachListLine(settings, name, [&](const Str& line) {
    AliasGroup group;
    Str rest = line;
    Str word;
    while (NextWord(rest, word)) group.Add(word);
    target.Add(std::move(group));
  });
}

}  // namespace pv
