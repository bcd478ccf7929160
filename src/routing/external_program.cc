#include "routing/external_program.h"

#include <vector>

#include "frame/command_tokens.h"
#include "frame/fatal.h"
#include "generation/working_copy.h"
#include "message/text_operations.h"
#include "platform/os.h"
#include "routing/deliveries.h"
#include "routing/delivery_error.h"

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

void FillPlaceholders(Run& run, MessageContext& ctx, RuleState& state, Str& arguments) {
  // The program gets a copy of its own, which it may change.
  OwnWorkingCopy(run, state);
  if (Contains(UpperCase(arguments), "%F2")) {
    state.body_only_file = WriteBodyOnlyCopy(run, state.working_copy_file);
    ReplaceAll(arguments, "%F2", state.body_only_file);
  }
  if (Contains(UpperCase(arguments), "%F3")) {
    state.conditions_changed = true;
    ReplaceAll(arguments, "%F3", ctx.request.message_file);
  }
  ReplaceAll(arguments, "%FROM", CommandSafeValue(state.sender_address));
  ReplaceAll(arguments, "%F", state.working_copy_file);
  ReplaceAll(arguments, "%TO", CommandSafeValue(state.recipient_address));
  ReplaceAll(arguments, "%S", CommandSafeValue(ctx.subject));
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

int32_t RunExternalProgram(std::string_view program, std::string_view arguments) {
  std::string path = os::NativePath(program);
  if (StartsDirectly(program, path)) {
    std::vector<std::string> argv{std::string(program)};
    for (std::string& word : TokeniseCommandLine(arguments)) argv.push_back(std::move(word));
    return os::RunProgram(path, argv);
  }
  std::string interpreter = os::GetEnvironment("COMSPEC");
  if (!interpreter.empty()) {
    std::vector<std::string> argv{interpreter, "/C", std::string(program)};
    for (std::string& word : TokeniseCommandLine(arguments)) argv.push_back(std::move(word));
    return os::RunProgram(os::NativePath(interpreter), argv);
  }
  std::string command(program);
  command += ' ';
  command.append(arguments);
  return os::RunShellCommand(TrimView(command));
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
  Str arguments = value;
  Str program;
  NextWord(arguments, program);
  if (!arguments.empty()) FillPlaceholders(run, ctx, state, arguments);
  int32_t status = ctx.deliveries.RunProgram(run, ctx, state, program, arguments);
  if (status != 0) ReportDeliveryError(run, ctx, ExternalProgramErrorText(program, status));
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
