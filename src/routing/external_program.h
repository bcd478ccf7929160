// The two actions that hand a message to another program on this machine.
//
// EXEC runs the program named by the first word of a TARGET value and waits
// for it. Placeholders in the rest, found in any letter case, are filled in
// this order: "%F2" a body-only copy of the working copy (made for this run
// and deleted afterwards), "%F3" the input message file (and the next TARGET
// builds a new working copy, since the program may change that file), "%FROM"
// the sender, "%F" the working copy, "%TO" the recipient, "%S" the subject.
// Values that come from the message are inserted only after every character
// that a command interpreter or the shell could act on has been removed, so a
// message can never change what runs; their words stay separate arguments.
// The paths of %F2, %F3 and %F are inserted whole, whatever they hold (blanks,
// quotes, ";", "$", newlines, 8-bit bytes, a leading "-"), and are never
// searched for placeholders: each reaches the program as it stands, inside
// the one argument it was written in. A start failure or a nonzero exit code
// goes to ReportDeliveryError; the rule counts as carried out either way.
//
// SENDSEM posts a named event semaphore owned by another program; a
// semaphore that does not exist, or any other failure, is silently ignored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "frame/command_tokens.h"
#include "frame/text.h"
#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "settings/run.h"

namespace pv {

// EXEC with the TARGET value.
void RunExecAction(Run& run, MessageContext& ctx, RuleState& state, const Str& value);

// SENDSEM with the TARGET value.
void PostSemaphoreAction(std::string_view value);

// Runs a program and waits for it. A name ending in ".EXE" or ".COM" (any
// case), or a path (holding "/" or "\") to an executable file, is started
// directly with the argument words; anything else is handed to the command
// interpreter: COMSPEC with "/C" and the words, or /bin/sh -c with the
// command line when COMSPEC is unset or empty. File names among the
// arguments are argument bytes as they stand for a program started directly
// and single-quoted for either interpreter. Result: 0, 65536 + exit code, -1
// for an abnormal end, or the error number of a start failure (2 for a
// program file that does not exist).
int32_t RunExternalProgram(std::string_view program, const CommandPieces& arguments);
// The same for arguments that hold no file name.
int32_t RunExternalProgram(std::string_view program, std::string_view arguments);

// The text of a message value as it may be placed in a command line.
std::string CommandSafeValue(std::string_view value);

// The report text for a nonzero status of RunExternalProgram.
Str ExternalProgramErrorText(std::string_view program, int32_t status);

// The full semaphore name for a SENDSEM value: upper-cased, "\SEM32\" in
// front unless it holds that already.
Str SemaphoreName(std::string_view value);

}  // namespace pv
