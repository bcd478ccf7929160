#include "program/startup.h"

#include <exception>
#include <new>

#include "frame/fatal.h"
#include "frame/text.h"
#include "frame/trap_log.h"
#include "platform/os.h"
#include "program/command_line.h"
#include "program/dispatch.h"
#include "program/sweep.h"
#include "settings/main_config.h"
#include "settings/run.h"

namespace pv {

namespace {

int Start(const std::vector<std::string>& args, Run& run) {
  const uint32_t started = os::MillisecondCounter();
  run.random.Seed((static_cast<uint64_t>(os::ProcessId()) << 32) ^ started);
  run.run_id = std::string(IntToStr(static_cast<int32_t>(os::ProcessId())).view()) + "-" +
               std::string(Hex8(started).view());
  run.settings.home_dir = os::ExecutableDirectory();
  run.pipeline_depth = 0;
  run.exit_result = 0;
  if (!ParseCommandLine(args, run)) {
    os::WriteStandardOutput(UsageText());
    return 3;
  }
  LoadMainConfig(run);
  if (run.params.sweep) return Sweep(run);
  // Without the lock (SPOOLDIR not writable) the run goes on; its temporary
  // files then look like those of a run that is gone, and a sweep leaves
  // them until they are old.
  os::HoldRunLock(RunLockPath(run));
  return Dispatch(run);
}

// The report of a fatal error with the given text, as FatalError makes it.
FatalExit FatalReport(std::string_view text) {
  try {
    FatalError(text);
  } catch (FatalExit& exit) {
    return std::move(exit);
  }
}

int EndFatally(Run& run, const FatalExit& exit) {
  os::WriteStandardOutput(exit.console);
  if (!exit.log_text.empty()) {
    run.log.UseDefaultIfEmpty();
    run.log.Write(exit.log_text);
  }
  return 3;
}

// Lets the run's lock go however the run ends, after the unwinding of a
// fatal error, so that a capture kept by it is recorded as kept.
struct RunLockRelease {
  ~RunLockRelease() { os::ReleaseRunLock(); }
};

}  // namespace

int RunPostvane(const std::vector<std::string>& args) {
  InstallTrapHandler();
  RunLockRelease release;
  Run run;
  // Any exception that gets this far ends the run as a fatal error does:
  // the unwinding has cut back and removed what was being written, and the
  // report is printed and logged. Memory that ran out reads like the
  // system's own message for it.
  try {
    return Start(args, run);
  } catch (const FatalExit& exit) {
    return EndFatally(run, exit);
  } catch (const std::bad_alloc&) {
    return EndFatally(run, FatalReport("Not enough memory"));
  } catch (const std::exception& error) {
    return EndFatally(run, FatalReport(error.what()));
  } catch (...) {
    return EndFatally(run, FatalReport("Unknown exception"));
  }
}

}  // namespace pv
