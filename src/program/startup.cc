#include "program/startup.h"

#include <exception>
#include <new>

#include "frame/fatal.h"
#include "frame/log.h"
#include "frame/text.h"
#include "frame/trap_log.h"
#include "platform/os.h"
#include "program/check.h"
#include "program/command_line.h"
#include "program/dispatch.h"
#include "program/exit_codes.h"
#include "program/lmtp_session.h"
#include "program/sweep.h"
#include "program/trace.h"
#include "program/version.h"
#include "routing/routing_files.h"
#include "settings/main_config.h"
#include "settings/run.h"

namespace pv {

namespace {

// How far the run got, for what its end must do.
enum class Stage { kCommandLine, kMainConfig, kRouting };

struct Ending {
  Outcome outcome = Outcome::kOk;
  std::string reason;
  os::ErrorCode error = 0;  // the system's error number of a fatal file error
  bool usage = false;       // the usage screen is due
};

// One line: control characters (a file name may hold a line end) become "?".
// For a mail server it begins with the failure's enhanced status code.
void WriteReason(const Ending& ending, bool to_mail_server) {
  std::string_view reason = ending.reason;
  std::string line;
  if (to_mail_server) line.append(EnhancedStatus(CauseOf(ending.outcome, ending.error))).append(" ");
  line += "postvane: ";
  for (char c : reason) line += static_cast<unsigned char>(c) < 32 || c == 127 ? '?' : c;
  line += '\n';
  os::WriteStandardError(line);
}

Ending Start(const std::vector<std::string>& args, Run& run, Stage& stage) {
  const uint32_t started = os::MillisecondCounter();
  const uint32_t process = os::ProcessId();
  run.random.Seed((static_cast<uint64_t>(process) << 32) ^ started);
  run.run_id = std::string(IntToStr(static_cast<int32_t>(process)).view()) + "-" +
               std::string(Hex8(started).view());
  // The program's directory (settings.home_dir) is the main configuration's
  // once that is read; looked up only where the search for it needs it.
  run.pipeline_depth = 0;
  run.exit_result = 0;
  std::string why;
  if (!ParseCommandLine(args, run, &why)) {
    why.append("; see postvane --help");
    return {Outcome::kUsage, why, 0, true};
  }
  if (run.params.check || run.params.trace) return {Outcome::kOk, {}};
  if (run.params.lmtp) return {Outcome::kOk, {}};
  stage = Stage::kMainConfig;
  LoadMainConfig(run);
  stage = Stage::kRouting;
  if (run.params.sweep) {
    Sweep(run);
    return {Outcome::kOk, {}};
  }
  // Without the lock (SPOOLDIR not writable) the run goes on; its temporary
  // files then look like those of a run that is gone, and a sweep leaves
  // them until they are old.
  os::HoldRunLock(RunLockPath(run));
  Dispatch(run);
  Outcome outcome = OutcomeOfRun(run);
  std::string reason = run.failures.Reason(outcome);
  if (reason.empty()) reason = "a message could not be delivered; the log says which";
  return {outcome, reason};
}

// The convention the run's code is given in: the main configuration's (or
// --exit-codes=, which wins over it), or, when the run ended before that was
// read whole, what --exit-codes= says, else what the file says anyway.
ExitConvention ConventionOf(const Run& run, Stage stage, const std::vector<std::string>& args,
                            const EarlySettings& early) {
  if (stage == Stage::kRouting) return run.settings.exitcodes;
  ExitConvention given = ExitConvention::kOs2;
  if (ExitConventionArgument(args, &given)) return given;
  return early.exitcodes;
}

// What the main configuration says before it was accepted, when the run
// needs it.
EarlySettings EarlyOf(Stage stage, const std::vector<std::string>& args) {
  if (stage == Stage::kRouting) return {};
  return PeekMainConfig(ConfigFileArgument(args));
}

// The report of a fatal error with the given text, as FatalError makes it.
FatalExit FatalReport(std::string_view text) {
  try {
    FatalError(text);
  } catch (FatalExit& exit) {
    return std::move(exit);
  }
}

// Ends a run that a fatal error (or an exception that got this far) cut
// short: the report printed and logged, the reason on standard error, and the
// code of the convention in force.
int EndFatally(Run& run, const FatalExit& exit, Stage stage, const std::vector<std::string>& args) {
  if (run.params.trace) {
    os::WriteStandardOutput(exit.console);
    return 3;  // a trace logs nothing and shows its own end
  }
  // Whatever ends the run while the main configuration is read is the
  // configuration's fault: a file missing, unreadable or broken.
  const bool config_error = exit.config_error || stage == Stage::kMainConfig;
  Ending ending{config_error ? Outcome::kConfigError : Outcome::kFatalError, exit.reason, exit.error};
  const EarlySettings early = EarlyOf(stage, args);
  const ExitConvention convention = ConventionOf(run, stage, args, early);
  const bool to_mail_server = ReadByMailServer(convention, run.params);
  if (!to_mail_server) os::WriteStandardOutput(exit.console);
  if (!exit.log_text.empty()) {
    // A main configuration that ends the run before its LOGFILE line was
    // read still has its error logged there, where the site looks (the
    // default log may be the administrator's alone).
    bool in_default_log = false;
    if (stage == Stage::kMainConfig && run.log.file().empty() && !early.logfile.empty() &&
        early.logfile != DefaultLogFile()) {
      Log site_log;
      site_log.SetFile(early.logfile);
      site_log.Write(exit.log_text);
      // A site's log that cannot be written gave way to the default log.
      in_default_log = site_log.file() == DefaultLogFile();
    }
    run.log.UseDefaultIfEmpty();
    if (!in_default_log || run.log.file() != DefaultLogFile()) run.log.Write(exit.log_text);
  }
  const int code = ExitCodeFor(run.params, convention, ending.outcome);
  // A mail server that is told to try again keeps the message itself.
  if (code == kExTempFail && !run.stdin_capture.empty()) os::DeleteFile(run.stdin_capture);
  WriteReason(ending, to_mail_server);
  return code;
}

// Lets the run's lock go however the run ends, after the unwinding of a
// fatal error, so that a capture kept by it is recorded as kept.
struct RunLockRelease {
  ~RunLockRelease() { os::ReleaseRunLock(); }
};

}  // namespace

int RunPostvane(const std::vector<std::string>& args) {
  os::KeepHeapGrown();
  InstallTrapHandler();
  RunLockRelease release;
  if (args.size() == 1 && args[0] == "--version") {
    os::WriteStandardOutput(VersionText());
    return 0;
  }
  if (args.size() == 1 && args[0] == "--help") {
    os::WriteStandardOutput(HelpText());
    return 0;
  }
  Run run;
  // The parsed routing files are left to the process exit.
  RoutingFilesKeeper keeper(run);
  // Any exception that gets this far ends the run as a fatal error does:
  // the unwinding has cut back and removed what was being written, and the
  // report is printed and logged. Memory that ran out reads like the
  // system's own message for it.
  Stage stage = Stage::kCommandLine;
  Ending ending;
  try {
    ending = Start(args, run, stage);
    if (run.params.check && ending.outcome == Outcome::kOk) return CheckConfiguration(run);
    if (run.params.trace && ending.outcome == Outcome::kOk) return RunTrace(run);
    if (run.params.lmtp && ending.outcome == Outcome::kOk) return ServeLmtp(run);
  } catch (const FatalExit& exit) {
    return EndFatally(run, exit, stage, args);
  } catch (const std::bad_alloc&) {
    return EndFatally(run, FatalReport("Not enough memory"), stage, args);
  } catch (const std::exception& error) {
    return EndFatally(run, FatalReport(error.what()), stage, args);
  } catch (...) {
    return EndFatally(run, FatalReport("Unknown exception"), stage, args);
  }
  const EarlySettings early = EarlyOf(stage, args);
  const ExitConvention convention = ConventionOf(run, stage, args, early);
  const bool to_mail_server = ReadByMailServer(convention, run.params);
  // A mail server reads standard error only: no usage screen for it.
  if (ending.usage && !to_mail_server) os::WriteStandardOutput(UsageText());
  const int code = ExitCodeFor(run.params, convention, ending.outcome);
  if (EffectiveOutcome(run.params, ending.outcome) != Outcome::kOk) WriteReason(ending, to_mail_server);
  return code;
}

}  // namespace pv
