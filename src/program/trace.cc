#include "program/trace.h"

#include <string>

#include "frame/fatal.h"
#include "platform/os.h"
#include "program/dispatch.h"
#include "program/exit_codes.h"
#include "routing/trace_recorder.h"

namespace pv {
namespace {

// The private directory, removed with everything in it on every way out.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  ~PrivateDirectory() { os::RemoveDirectoryTree(path_); }
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

 private:
  std::string path_;
};

}  // namespace

int RunTrace(Run& run) {
  std::string private_dir;
  os::ErrorCode made = os::CreatePrivateDirectory("postvane-trace-", &private_dir);
  if (made != os::kNoError) {
    os::WriteStandardOutput("trace: cannot make a private directory for the working copies: " +
                            SystemErrorText(made));
    return 3;
  }
  PrivateDirectory removed(private_dir);
  TraceRecorder recorder(run.settings.spooldir, private_dir);
  run.settings.spooldir = private_dir;
  run.log.SetFile("");
  run.params.kill = false;
  os::WriteStandardOutput("trace: nothing is delivered, no file is written, no log line is written\n");
  try {
    Dispatch(run, &recorder);
    const int code = ExitCodeFor(run.params, run.settings.exitcodes, OutcomeOfRun(run));
    os::WriteStandardOutput("trace: a real run would end with exit code " +
                            IntToStr(code).str() + "\n");
    return 0;
  } catch (const FatalExit& exit) {
    os::WriteStandardOutput(recorder.Shown(exit.console));
    os::WriteStandardOutput("trace: a real run would end here with exit code 3 and log \"" +
                            recorder.Shown(exit.log_text) + "\"\n");
    return 3;
  }
}

}  // namespace pv
