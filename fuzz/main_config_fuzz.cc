// libFuzzer target for the main configuration reader: every input is written
// to a file and loaded as the -c file. Any input must either load or end in a
// FatalExit; nothing else may happen (no crash, no leak, no undefined
// behaviour).
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "frame/fatal.h"
#include "settings/main_config.h"
#include "settings/run.h"

namespace {

std::string g_dir;
std::string g_path;

void RemoveInput() {
  unlink(g_path.c_str());
  rmdir(g_dir.c_str());
}

// The file the inputs are written to, in a directory of its own that is
// removed when the fuzzer exits.
const std::string& InputPath() {
  if (g_path.empty()) {
    char pattern[] = "/tmp/postvane-fuzz-XXXXXX";
    const char* dir = mkdtemp(pattern);
    if (dir == nullptr) abort();
    g_dir = dir;
    g_path = g_dir + "/POSTVANE.CFG";
    atexit(RemoveInput);
  }
  return g_path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = InputPath();
  FILE* file = fopen(path.c_str(), "wb");
  if (file == nullptr) return 0;
  if (size > 0) fwrite(data, 1, size, file);
  fclose(file);

  pv::Run run;
  run.params.cfgname = path;
  try {
    pv::LoadMainConfig(run);
  } catch (const pv::FatalExit&) {
  }
  return 0;
}
