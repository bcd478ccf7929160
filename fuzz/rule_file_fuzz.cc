// libFuzzer target for the routing file: every input is written to a file
// and read by a rule run of the block "Main", the way every message reads it
// (blocks, keywords, actions, XLAT and SIZE values, patterns, alias groups,
// masquerades, STOP). The message has neither senders nor recipients, so no
// rule ever applies and no action is carried out: the run only reads and
// checks the file. "%" is replaced in the input, because a list file it names
// could be any file of the machine. Any input must end normally or in a
// FatalExit (no crash, no leak, no undefined behaviour).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "frame/fatal.h"
#include "routing/message_context.h"
#include "routing/rule_engine.h"
#include "settings/run.h"

namespace {

std::string g_dir;
std::string g_path;
std::string g_message;

void RemoveInput() {
  unlink(g_path.c_str());
  unlink(g_message.c_str());
  rmdir(g_dir.c_str());
}

// The routing file and an empty message, in a directory of their own that
// is removed when the fuzzer exits.
void MakeFiles() {
  if (!g_path.empty()) return;
  char pattern[] = "/tmp/postvane-fuzz-XXXXXX";
  const char* dir = mkdtemp(pattern);
  if (dir == nullptr) abort();
  g_dir = dir;
  g_path = g_dir + "/POSTVAN2.CFG";
  g_message = g_dir + "/message";
  FILE* message = fopen(g_message.c_str(), "wb");
  if (message == nullptr) abort();
  fclose(message);
  atexit(RemoveInput);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  MakeFiles();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  for (char& c : bytes) {
    if (c == '%') c = '&';
  }
  FILE* file = fopen(g_path.c_str(), "wb");
  if (file == nullptr) return 0;
  fwrite(bytes.data(), 1, bytes.size(), file);
  fclose(file);

  pv::Run run;
  run.settings.locals.Add("here.test");
  run.settings.configfile = g_path;
  run.settings.spooldir = g_dir + "/";
  run.settings.maildir = g_dir + "/";
  run.settings.errpostmaster = pv::kReportNone;  // "Destination unknown." reports nothing
  run.settings.erruser = pv::kReportNone;
  pv::MessageRequest request;
  request.config_name = "Main";
  request.message_file = g_message;
  pv::MessageContext ctx(request);
  try {
    pv::RunRules(run, ctx);
  } catch (const pv::FatalExit&) {
  }
  return 0;
}
