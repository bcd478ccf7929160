#include "routing/input_dispatch.h"

#include "frame/fatal.h"
#include "message/line_file.h"
#include "routing/pipeline.h"

namespace pv {

MessageRequest RequestForFile(const RunParameters& params, std::string file,
                              Deliveries* deliveries) {
  MessageRequest request;
  request.config_name = params.config;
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
    if (result != 0) run.exit_result = result;
  }
  search.Close();
}

void ProcessCapture(Run& run, Deliveries* deliveries) {
  const std::string& name = run.params.filename;
  std::string_view directory = DirectoryPart(name);
  // The path a search of the capture's own name would give, without reading
  // the directory for it.
  std::string path = directory.empty() ? std::string() : os::ResolvePath(directory);
  if (!path.empty()) AddBackslash(path);
  path += std::string_view(name).substr(directory.size());
  MessageRequest request = RequestForFile(run.params, path, deliveries);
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
  if (run.params.kill) os::DeleteFile(name);
}

void CopyStdinToFile(Run& run) {
  os::File input;
  CheckFileError("Error reading StdIn", input.OpenStandardInput());
  os::File output;
  constexpr uint32_t kMode = os::kAccessWriteOnly | os::kShareDenyWrite | os::kNoInherit;
  const std::string& name = run.params.filename;
  CheckFileError("Cannot open temporary file " + name,
                 output.Open(name, kMode, os::OpenAction::kOpenExisting, os::CreateMode::kPrivate));
  std::unique_ptr<char[]> buffer(new char[LineFile::kBufferSize]);
  for (;;) {
    size_t got = 0;
    if (input.Read(buffer.get(), LineFile::kBufferSize, &got) != 0 || got == 0) break;
    if (output.Write(buffer.get(), got) != 0) break;
  }
  os::ErrorCode copy_error = input.TakeError();
  if (copy_error == 0) copy_error = output.TakeError();
  // No sync here: until the run ends with success the caller still holds the
  // message, so the capture needs to be on the disk only when the run keeps
  // it (KeepCapture).
  output.Close();
  input.Close();
  if (copy_error == 0) copy_error = output.TakeError();
  if (copy_error != 0) os::DeleteFile(name);  // a half capture is nobody's message
  CheckFileError("#01", copy_error);
}

void KeepCapture(Run& run) {
  const std::string& name = run.params.filename;
  os::File capture;
  if (capture.Open(name, os::kAccessReadOnly | os::kShareDenyNone, os::OpenAction::kOpenExisting) !=
      0) {
    return;  // already routed and deleted: nothing is kept
  }
  capture.Sync();
  capture.Close();
  std::string_view directory = DirectoryPart(name);
  os::SyncDirectory(directory.empty() ? std::string_view(".") : directory);
}

}  // namespace pv
