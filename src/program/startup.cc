#include "program/startup.h"

#include "frame/fatal.h"
#include "frame/text.h"
#include "frame/trap_log.h"
#include "platform/os.h"
#include "program/command_line.h"
#include "program/dispatch.h"
#include "program/trace.h"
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
  return run.params.trace ? RunTrace(run) : Dispatch(run);
}

}  // namespace

int RunPostvane(const std::vector<std::string>& args) {
  InstallTrapHandler();
  Run run;
  try {
    return Start(args, run);
  } catch (const FatalExit& exit) {
    os::WriteStandardOutput(exit.console);
    if (!exit.log_text.empty() && !run.params.trace) {  // a trace logs nothing
      run.log.UseDefaultIfEmpty();
      run.log.Write(exit.log_text);
    }
    return 3;
  }
}

}  // namespace pv
