/*
 * Routes one message as a dry run and prints the exit code a real run would give. The
 * configuration is loaded first, then a private directory takes the place of the spool directory,
 * and Dispatch runs with the recorder. A FatalExit is turned into printed text and return code 3;
 * other exceptions pass to the caller.
 */
#include "program/trace.h"

#include <memory>
#include <string>

#include "frame/fatal.h"
#include "platform/os.h"
#include "program/dispatch.h"
#include "program/exit_codes.h"
#include "routing/trace_recorder.h"
#include "settings/main_config.h"

namespace pv {
namespace {

// The private directory, removed with everything in it on every way out.
class PrivateDirectory {
 public:
  explicit PrivateDirectory(std::string path) : path_(std::move(path)) {}
  ~PrivateDirectory() { os::RemoveDirectoryTree(path_); }
  // A copy would remove the tree while the other owner still uses it.
  PrivateDirectory(const PrivateDirectory&) = delete;
  PrivateDirectory& operator=(const PrivateDirectory&) = delete;

 private:
  std::string path_;
};

}  // namespace

int RunTrace(Run& run) {
  os::WriteStandardOutput("trace: nothing is delivered, no file is written, no log line is written\n");
  // Both pointers live outside the try block, so the handler can still use the recorder. Locals
  // are destroyed in reverse order, so the recorder goes before the directory it was given.
  std::unique_ptr<PrivateDirectory> removed;
  std::unique_ptr<TraceRecorder> recorder;
  try {
    LoadMainConfig(run);
    std::string private_dir;
    os::ErrorCode made = os::CreatePrivateDirectory("postvane-trace-", &private_dir);
    if (made != os::kNoError) {
      os::WriteStandardOutput("trace: cannot make a private directory for the working copies: " +
                              SystemErrorText(made));
      return 3;
    }
    removed = std::make_unique<PrivateDirectory>(private_dir);
    // The recorder must get the configured spool directory here, before the next line overwrites
    // that setting.
    recorder = std::make_unique<TraceRecorder>(run.settings.spooldir, private_dir);
    run.settings.spooldir = private_dir;
    run.log.SetFile("");
    run.params.kill = false;
    Dispatch(run, recorder.get());
    const int code = ExitCodeFor(run.params, run.settings.exitcodes, OutcomeOfRun(run));
    os::WriteStandardOutput("trace: a real run would end with exit code " + IntToStr(code).str() + "\n");
    return 0;
  } catch (const FatalExit& exit) {
    const Outcome outcome = exit.config_error ? Outcome::kConfigError : Outcome::kFatalError;
    const int code = ExitCodeFor(run.params, run.settings.exitcodes, outcome);
    // The recorder is still null when the error came before it was made, for example from
    // LoadMainConfig; the texts are then shown unchanged.
    std::string console = recorder != nullptr ? recorder->Shown(exit.console) : exit.console;
    std::string logged = recorder != nullptr ? recorder->Shown(exit.log_text) : exit.log_text;
    os::WriteStandardOutput(console);
    os::WriteStandardOutput("trace: a real run would end here with exit code " + IntToStr(code).str() +
                            " and log \"" + logged + "\"\n");
    return 3;
  }
}

}  // namespace pv
