// libFuzzer target for the main configuration reader: every input is written
// to a file and loaded as the -c file. Any input must either load or end in a
// FatalExit; nothing else may happen (no crash, no leak, no undefined
// behaviour).
#include <stdint.h>

#include <string>

#include "frame/fatal.h"
#include "fuzz_files.h"
#include "settings/main_config.h"
#include "settings/run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = fuzz::FuzzFile("POSTVANE.CFG");
  if (!fuzz::WriteFuzzFile(path, data, size)) return 0;

  pv::Run run;
  run.params.cfgname = path;
  try {
    pv::LoadMainConfig(run);
  } catch (const pv::FatalExit&) {
  }
  return 0;
}
