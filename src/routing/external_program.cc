#include "routing/external_program.h"

#include <vector>

#include "frame/command_tokens.h"
#include "frame/fatal.h"
#include "generation/working_copy.h"
#include "message/held_message.h"
#include "message/text_operations.h"
#include "platform/os.h"
#include "routing/deliveries.h"
#include "routing/delivery_error.h"
#include "routing/journal_steps.h"

namespace pv {
namespace {

constexpr int32_t kExitCodeBase = 65536;
constexpr std::string_view kSemaphorePrefix = "\\SEM32\\";

// What the OS/2 command interpreter acts on (quotes,
// command separators, redirection, grouping, variables), and what /bin/sh
// acts on besides: expansions, quoting, escapes, separators, globbing,
// history, the home directory and comments.
constexpr std::string_view kUnsafeCharacters = "\"&|<>^()%$`';\\!*?[]{}~#";

bool HasUpperSuffix(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && UpperCase(text.substr(text.size() - suffix.size())) == suffix;
}

bool Contains(std::string_view text, std::string_view what) {
  return text.find(what) != std::string_view::npos;
}

// Whether the program is started by itself rather than through the command
// interpreter.
bool StartsDirectly(std::string_view program, const std::string& path) {
  if (HasUpperSuffix(program, ".EXE") || HasUpperSuffix(program, ".COM")) return true;
  return program.find_first_of("/\\") != std::string_view::npos && os::IsExecutableFile(path);
}

// Replaces every occurrence of the placeholder (upper case, found in any
// letter case) in the text pieces. A value from the message joins the text,
// where later placeholders are searched as well; a file name becomes a piece
// of its own, which nothing searches again. Text inserted for this
// placeholder is never searched for it again.
void Fill(CommandPieces& pieces, std::string_view placeholder, std::string_view value, bool file_name) {
  CommandPieces out;
  auto add_text = [&out](std::string text) {
    if (!out.empty() && !out.back().file_name) {
      out.back().text += text;
    } else {
      out.push_back({std::move(text), false});
    }
  };
  for (CommandPiece& piece : pieces) {
    if (piece.file_name) {
      out.push_back(std::move(piece));
      continue;
    }
    const std::string& text = piece.text;
    std::string kept;
    size_t at = 0;
    while (at < text.size()) {
      bool here = text.size() - at >= placeholder.size();
      for (size_t i = 0; here && i < placeholder.size(); ++i) here = UpperChar(text[at + i]) == placeholder[i];
      if (!here) {
        kept += text[at++];
        continue;
      }
      at += placeholder.size();
      if (file_name && !value.empty()) {
        add_text(std::move(kept));
        kept.clear();
        out.push_back({std::string(value), true});
      } else {
        kept.append(value);
      }
    }
    add_text(std::move(kept));
  }
  pieces = std::move(out);
}

bool HasPlaceholder(const CommandPieces& pieces, std::string_view placeholder) {
  for (const CommandPiece& piece : pieces) {
    if (!piece.file_name && Contains(UpperCase(piece.text), placeholder)) return true;
  }
  return false;
}

// The arguments with the placeholders filled: the paths of %F2, %F3 and %F
// as file names, each of which reaches the program as it stands.
CommandPieces FillPlaceholders(Run& run, MessageContext& ctx, RuleState& state, const Str& arguments) {
  // The program gets a copy of its own, which it may change.
  OwnWorkingCopy(run, state);
  CommandPieces pieces{{std::string(arguments.view()), false}};
  if (HasPlaceholder(pieces, "%F2")) {
    state.body_only_file = WriteBodyOnlyCopy(run, state.working_copy.path());
    Fill(pieces, "%F2", state.body_only_file, true);
  }
  if (HasPlaceholder(pieces, "%F3")) {
    state.conditions_changed = true;
    // A program reads the message from the disk, not from this process's
    // memory.
    if (HeldMessage* held = HeldMessage::Find(ctx.request.message_file)) {
      if (!held->PutOnDisk()) FatalError("Cannot open temporary file " + ctx.request.message_file);
    }
    Fill(pieces, "%F3", ctx.request.message_file, true);
  }
  Fill(pieces, "%FROM", CommandSafeValue(state.sender_address), false);
  Fill(pieces, "%F", state.working_copy.path(), true);
  Fill(pieces, "%TO", CommandSafeValue(state.recipient_address), false);
  Fill(pieces, "%S", CommandSafeValue(ctx.subject), false);
  return pieces;
}

}  // namespace

std::string CommandSafeValue(std::string_view value) {
  std::string safe;
  safe.reserve(value.size());
  for (char c : value) {
    if (static_cast<unsigned char>(c) < 32 || kUnsafeCharacters.find(c) != std::string_view::npos) continue;
    safe += c;
  }
  return safe;
}

int32_t RunExternalProgram(std::string_view program, const CommandPieces& arguments) {
  std::string path = os::NativePath(program);
  if (StartsDirectly(program, path)) {
    std::vector<std::string> argv{std::string(program)};
    for (std::string& word : TokeniseCommandPieces(arguments, FileNameForm::kAsItIs)) {
      argv.push_back(std::move(word));
    }
    return os::RunProgram(path, argv);
  }
  std::string interpreter = os::GetEnvironment("COMSPEC");
  if (!interpreter.empty()) {
    std::vector<std::string> argv{interpreter, "/C", std::string(program)};
    for (std::string& word : TokeniseCommandPieces(arguments, FileNameForm::kSingleQuoted)) {
      argv.push_back(std::move(word));
    }
    return os::RunProgram(os::NativePath(interpreter), argv);
  }
  CommandPieces command{{std::string(program) + " ", false}};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return os::RunShellCommand(TrimView(ShellCommandText(command)));
}

int32_t RunExternalProgram(std::string_view program, std::string_view arguments) {
  return RunExternalProgram(program, CommandPieces{{std::string(arguments), false}});
}

Str ExternalProgramErrorText(std::string_view program, int32_t status) {
  Str text = "External program \"";
  text += program;
  if (status < kExitCodeBase) {
    text += "\" exec error. Rc = ";
    text += IntToStr(status);
    text += "\r\n";
    text += SystemErrorText(static_cast<os::ErrorCode>(status));
  } else {
    text += "\" error. Rc = ";
    text += IntToStr(status - kExitCodeBase);
  }
  if (!text.empty() && text.back() == '\n') text.truncate(text.size() - 2);
  return text;
}

void RunExecAction(Run& run, MessageContext& ctx, RuleState& state, const Str& value) {
  JournalTarget asked;
  if (!BeginTarget(run, ctx, state, "Exec:" + value.str(), {}, asked)) return;
  Str arguments = value;
  Str program;
  NextWord(arguments, program);
  CommandPieces pieces;
  if (!arguments.empty()) pieces = FillPlaceholders(run, ctx, state, arguments);
  int32_t status = ctx.deliveries.RunProgram(run, ctx, state, program, pieces);
  if (status == 0) {
    ++run.reports.deliveries;
    EndTarget(run, ctx, asked);
  }
  if (status != 0) ReportDeliveryError(run, ctx, state.recipient_address, ExternalProgramErrorText(program, status));
  EraseFile(state.body_only_file);
}

Str SemaphoreName(std::string_view value) {
  Str name = UpperStr(value);
  if (!Contains(name, kSemaphorePrefix)) name = Str(kSemaphorePrefix) + name;
  return name;
}

void PostSemaphoreAction(std::string_view value) {
  os::EventSemaphore semaphore;
  if (semaphore.Open(SemaphoreName(value)) != os::kNoError) return;
  semaphore.Post();
  semaphore.Close();
}

}  // namespace pv
