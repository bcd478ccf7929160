// The three ways messages come in, turned into ProcessMessage calls.
//
// ProcessFileSpec routes every regular file that matches a name or wildcard
// pattern (no match ends the run with "File or path <spec> not found");
// ProcessListFile routes every line of the list file named by Filename;
// ProcessCapture routes the capture of standard input (routing/stdin_capture)
// whose name Filename is. A message's
// nonzero result becomes the run's ExitResult and stays so for the rest of
// the run.
#pragma once

#include <string_view>

#include "routing/message_context.h"
#include "settings/run.h"

namespace pv {

// The request for one message file of this run: <Config>, the -f and -t
// lists, the switches, the -e code and the subject of the command line, and
// the back end its actions use (null = a real run's).
MessageRequest RequestForFile(const RunParameters& params, std::string file,
                              Deliveries* deliveries = nullptr);

void ProcessFileSpec(Run& run, std::string_view spec, Deliveries* deliveries = nullptr);
// Routes the capture of standard input, Filename (its full path), as
// ProcessFileSpec routes the one file its name matches, without a search of
// its directory and without deleting it.
void ProcessCapture(Run& run, Deliveries* deliveries = nullptr);
void ProcessListFile(Run& run, Deliveries* deliveries = nullptr);

}  // namespace pv
