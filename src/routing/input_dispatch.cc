/*
 * Builds one request per message file and runs it through ProcessMessage, keeping the outcome in
 * run.exit_result. A list file is read line by line, and each line goes through the same search as
 * a single name, so it may hold a pattern too.
 */
#include "routing/input_dispatch.h"

#include "frame/fatal.h"
#include "message/line_file.h"
#include "routing/pipeline.h"

namespace pv {

MessageRequest RequestForFile(const RunParameters& params, std::string file,
                              Deliveries* deliveries) {
  MessageRequest request;
  request.config_name = params.config;
  // Both lists are pointed to, so params must outlive the request. DeliverToLocalUsers also
  // compares the to pointer with &run.params.to to recognise recipients named by the caller.
  request.from = &params.from;
  request.to = &params.to;
  request.message_file = std::move(file);
  request.build_mode = params.build;
  request.delete_when_done = params.kill;
  request.no_log = params.no_log;
  request.xlat = params.xlat;
  request.subject = params.subject;
  request.deliveries = deliveries;
  return request;
}

void ProcessFileSpec(Run& run, std::string_view spec, Deliveries* deliveries) {
  os::DirectorySearch search;
  if (search.First(spec, os::FindKind::kFiles) != 0) {
    FatalError("File or path " + std::string(spec) + " not found");
  }
  std::string_view directory = DirectoryPart(spec);
  std::string prefix = directory.empty() ? std::string() : os::ResolvePath(directory);
  if (!prefix.empty()) AddBackslash(prefix);
  std::string name;
  while (search.Next(&name)) {
    MessageRequest request = RequestForFile(run.params, prefix + name, deliveries);
    int32_t result = 0;
    ProcessMessage(run, request, &result);
    // A zero never clears an earlier failure, but a later nonzero result replaces it: 0, 4, 0
    // leaves 4.
    if (result != 0) run.exit_result = result;
  }
  search.Close();
}

void ProcessCapture(Run& run, Deliveries* deliveries) {
  MessageRequest request = RequestForFile(run.params, run.params.filename, deliveries);
  // The capture removes its own file, if it made one.
  request.delete_when_done = false;
  int32_t result = 0;
  ProcessMessage(run, request, &result);
  if (result != 0) run.exit_result = result;
}

void ProcessListFile(Run& run, Deliveries* deliveries) {
  const std::string& name = run.params.filename;
  LineFile file;
  CheckFileError("Cannot open file (9) " + name, file.Open(name, LineFile::kReaderMode));
  while (!file.AtEnd()) {
    Str line;
    CheckFileError("#30", file.ReadLine(line));
    ProcessFileSpec(run, os::NativePath(line), deliveries);
  }
  file.Close();
  // Reached only after the last line was processed; a fatal error before that leaves the list file
  // in place.
  if (run.params.kill) os::DeleteFile(name);
}

}  // namespace pv
