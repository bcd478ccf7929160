// Facts about the running process: environment, boot drive, id, and the
// standard output and error.
#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include "platform/os.h"

namespace pv::os {

std::string GetEnvironment(const char* name) {
  const char* value = getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Drive C: stands for the root that POSTVANE_DRIVE_C names.
uint32_t BootDriveNumber() { return 3; }

uint32_t ProcessId() { return static_cast<uint32_t>(getpid()); }

void KeepHeapGrown() {
  // A run allocates and frees a few hundred KiB over and over (the 64 KiB
  // buffers of every file it reads): the heap grows in 4 MiB steps and is not
  // given back below 64 MiB, instead of a system call for each.
  mallopt(M_TOP_PAD, 4 << 20);
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

namespace {

void WriteAll(int fd, std::string_view bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

}  // namespace

void WriteStandardOutput(std::string_view bytes) { WriteAll(1, bytes); }

void WriteStandardError(std::string_view bytes) { WriteAll(2, bytes); }

}  // namespace pv::os
