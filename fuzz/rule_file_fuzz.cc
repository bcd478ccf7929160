// libFuzzer target for the routing file: every input is written to a file
// and read by a rule run of the block "Main", the way every message reads it
// (blocks, keywords, actions, XLAT and SIZE values, patterns, alias groups,
// masquerades, STOP). The message has neither senders nor recipients, so no
// rule ever applies and no action is carried out: the run only reads and
// checks the file. "%" is replaced in the input, because a list file it names
// could be any file of the machine. Any input must end normally or in a
// FatalExit (no crash, no leak, no undefined behaviour).
#include <stdint.h>

#include <string>

#include "frame/fatal.h"
#include "fuzz_files.h"
#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "settings/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string rules = fuzz::FuzzFile("POSTVAN2.CFG");
  static const std::string message = fuzz::FuzzFile("message");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (char& c : bytes) {
    if (c == '%') c = '&';
  }
  if (!fuzz::WriteFuzzFile(rules, bytes.data(), bytes.size()) || !fuzz::WriteFuzzFile(message, "", 0)) {
    return 0;
  }

  pv::Run run;
  run.settings.locals.Add("here.test");
  run.settings.configfile = rules;
  run.settings.spooldir = fuzz::FuzzDirectory();
  run.settings.maildir = fuzz::FuzzDirectory();
  run.settings.errpostmaster = pv::kReportNone;  // "Destination unknown." reports nothing
  run.settings.erruser = pv::kReportNone;
  pv::MessageRequest request;
  request.config_name = "Main";
  request.message_file = message;
  pv::MessageContext ctx(request);
  try {
    pv::RunRules(run, ctx);
  } catch (const pv::FatalExit&) {
  }
  return 0;
}
