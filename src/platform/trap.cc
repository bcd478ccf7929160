// The handler of traps and termination signals, the guard that holds
// termination signals back, and the async-signal-safe helpers the handler's
// callback may use.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include "platform/os.h"
#include "platform/posix_internal.h"

// Linker-defined bounds of the program's own code.
extern "C" char __executable_start;
extern "C" char etext;

namespace pv::os {

namespace {

constexpr uint32_t kXcptSignal = 0xC0010003u;
constexpr uint32_t kXcptAccessViolation = 0xC0000005u;
constexpr uint32_t kXcptIllegalInstruction = 0xC000001Cu;
constexpr uint32_t kXcptIntegerDivideByZero = 0xC0000094u;
constexpr uint32_t kXcptFloatInvalidOperation = 0xC0000090u;

constexpr int kTrapSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
constexpr int kTerminationSignals[] = {SIGINT, SIGTERM, SIGQUIT, SIGHUP};

TrapCallback g_callback = nullptr;
int32_t g_utc_offset_seconds = 0;
volatile sig_atomic_t g_busy = 0;
char g_program_name[80];
alignas(16) PV_SELDOM_WRITTEN char g_alternate_stack[64 * 1024];

// The temporary files a termination signal removes. A slot is filled
// before it is marked used and marked unused before it is emptied, so the
// handler, which may run between any two steps, reads whole names only.
constexpr size_t kTemporarySlots = 32;
constexpr size_t kTemporaryPathSize = 1024;
PV_SELDOM_WRITTEN char g_temporary[kTemporarySlots][kTemporaryPathSize];
volatile sig_atomic_t g_temporary_used[kTemporarySlots];

void RemoveTemporaryFiles() {
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i]) {
      unlink(g_temporary[i]);
      g_temporary_used[i] = 0;
    }
  }
}

bool IsTrap(int signal_number) {
  for (int s : kTrapSignals) {
    if (s == signal_number) return true;
  }
  return false;
}

void CopyName(char* destination, size_t capacity, const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p) {
    if (*p == '/') base = p + 1;
  }
  size_t n = 0;
  while (base[n] && n + 1 < capacity) {
    destination[n] = base[n];
    ++n;
  }
  destination[n] = '\0';
}

// The program's file name, read when a trap first needs it (readlink is
// async-signal-safe); a program file replaced since it started is named as
// it was.
void EnsureProgramName() {
  if (g_program_name[0] != '\0') return;
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return;
  constexpr char kDeleted[] = " (deleted)";
  constexpr ssize_t kDeletedLength = sizeof(kDeleted) - 1;
  if (n > kDeletedLength && memcmp(path + n - kDeletedLength, kDeleted, kDeletedLength) == 0) n -= kDeletedLength;
  path[n] = '\0';
  CopyName(g_program_name, sizeof(g_program_name), path);
}

// The module of the instruction pointer: the program itself when the address
// lies in its code, else what the dynamic loader knows.
void FillModule(TrapReport& report) {
  uintptr_t address = static_cast<uintptr_t>(report.address);
  if (address == 0) return;
  uintptr_t start = reinterpret_cast<uintptr_t>(&__executable_start);
  uintptr_t end = reinterpret_cast<uintptr_t>(&etext);
  if (address >= start && address < end) EnsureProgramName();
  if (address >= start && address < end && g_program_name[0]) {
    CopyName(report.module_name, sizeof(report.module_name), g_program_name);
    report.module_offset = address - start;
  } else {
    Dl_info info = {};
    if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_fname == nullptr ||
        info.dli_fbase == nullptr) {
      return;
    }
    CopyName(report.module_name, sizeof(report.module_name), info.dli_fname);
    report.module_offset = address - reinterpret_cast<uintptr_t>(info.dli_fbase);
  }
  report.has_module = true;
  report.module_object = 1;
}

void Handler(int signal_number, siginfo_t* info, void* context) {
  int saved_errno = errno;
  TrapReport report = internal::ReportFor(signal_number, info, context);
  FillModule(report);
  if (!g_busy) {
    g_busy = 1;
    if (g_callback != nullptr) g_callback(report);
  }
  internal::WriteOutHeldMessage();
  if (IsTrap(signal_number)) {
    internal::ListKeptFiles(true);
  } else {
    RemoveTemporaryFiles();
    internal::EndRunLockOnTermination();
  }

  struct sigaction defaults = {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  sigaction(signal_number, &defaults, nullptr);

  // A trap raised by the processor strikes again when the instruction runs
  // once more, now with the default action. Anything else is raised anew and
  // takes effect as soon as it is unblocked.
  bool from_processor = IsTrap(signal_number) && info != nullptr && info->si_code > 0;
  if (!from_processor) {
    raise(signal_number);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal_number);
    sigprocmask(SIG_UNBLOCK, &only, nullptr);
  }
  errno = saved_errno;
}

// The file in directory that is named name ignoring case (first in byte
// order), written into out as directory + "/" + entry. Uses only system
// calls and fixed buffers.
bool FindIgnoringCase(const char* path, char* out, size_t capacity) {
  size_t length = strlen(path);
  size_t slash = length;
  while (slash > 0 && path[slash - 1] != '/') --slash;
  const char* name = path + slash;
  size_t name_length = length - slash;
  if (name_length == 0 || name_length > 255 || slash + 256 > capacity) return false;

  char directory[4096];
  if (slash == 0) {
    directory[0] = '.';
    directory[1] = '\0';
  } else {
    if (slash >= sizeof(directory)) return false;
    memcpy(directory, path, slash);
    directory[slash] = '\0';
  }
  int fd = open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;

  char best[256];
  best[0] = '\0';
  alignas(8) char buffer[4096];
  for (;;) {
    ssize_t n = getdents64(fd, buffer, sizeof(buffer));
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const struct dirent64* entry = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += entry->d_reclen;
      const char* candidate = entry->d_name;
      if (strlen(candidate) != name_length) continue;
      if (!internal::EqualsIgnoringCase(std::string_view(candidate, name_length),
                                        std::string_view(name, name_length))) {
        continue;
      }
      if (best[0] == '\0' || strcmp(candidate, best) < 0) memcpy(best, candidate, name_length + 1);
    }
  }
  close(fd);
  if (best[0] == '\0') return false;
  memcpy(out, path, slash);
  memcpy(out + slash, best, name_length + 1);
  return true;
}

// Non-blocking, so that a FIFO nobody reads fails at once (ENXIO) instead
// of holding the dying process in its handler, and a full one drops the line.
int OpenForAppend(const char* path, bool create) {
  int flags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = open(path, flags, 0666);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

namespace internal {

TrapReport ReportFor(int signal_number, const siginfo_t* info, const void* context) {
  TrapReport r;
  bool from_processor = info != nullptr && info->si_code > 0;
  switch (signal_number) {
    case SIGINT:
      r.exception = kXcptSignal;
      r.signal_number = 1;
      return r;
    case SIGTERM:
    case SIGHUP:
      r.exception = kXcptSignal;
      r.signal_number = 3;
      return r;
    case SIGQUIT:
      r.exception = kXcptSignal;
      r.signal_number = 4;
      return r;
    case SIGSEGV:
    case SIGBUS:
      r.exception = kXcptAccessViolation;
      r.has_access = true;
      if (from_processor) r.access_address = reinterpret_cast<uintptr_t>(info->si_addr);
      break;
    case SIGILL:
      r.exception = kXcptIllegalInstruction;
      break;
    case SIGFPE:
      r.exception = (from_processor && info->si_code == FPE_INTDIV) ? kXcptIntegerDivideByZero
                                                                    : kXcptFloatInvalidOperation;
      break;
    default:
      r.exception = kXcptSignal;
      r.signal_number = 0;
      return r;
  }
#if defined(__x86_64__)
  if (context != nullptr) {
    const ucontext_t* uc = static_cast<const ucontext_t*>(context);
    r.address = static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_RIP]);
    // The page-fault error code: bit 1 set for a write.
    if (signal_number == SIGSEGV && from_processor) {
      r.access_code = (static_cast<uint64_t>(uc->uc_mcontext.gregs[REG_ERR]) & 2u) ? 1u : 0u;
    }
  }
#else
  (void)context;
#endif
  return r;
}

}  // namespace internal

void InstallTrapHandler(TrapCallback callback) {
  g_callback = callback;
  g_busy = 0;

  int32_t offset = 0;
  if (internal::FixedZoneOffset(&offset)) {
    g_utc_offset_seconds = offset;
  } else {
    time_t now = time(nullptr);
    struct tm tm = {};
    if (localtime_r(&now, &tm) != nullptr) g_utc_offset_seconds = static_cast<int32_t>(tm.tm_gmtoff);
  }


  // A stack of its own, so that a stack overflow can still be reported.
  stack_t stack = {};
  stack.ss_sp = g_alternate_stack;
  stack.ss_size = sizeof(g_alternate_stack);
  sigaltstack(&stack, nullptr);

  struct sigaction action = {};
  action.sa_sigaction = &Handler;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int s : kTrapSignals) sigaddset(&action.sa_mask, s);
  for (int s : kTerminationSignals) sigaddset(&action.sa_mask, s);
  for (int s : kTrapSignals) sigaction(s, &action, nullptr);
  for (int s : kTerminationSignals) sigaction(s, &action, nullptr);

  // A write past the file-size limit then fails with EFBIG, and the run ends
  // through its fatal path (the file cut back, the error logged) instead of
  // dying half-way through the write.
  struct sigaction ignore = {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

static_assert(sizeof(sigset_t) <= sizeof(uint64_t[16]), "SignalBlock keeps the old mask in saved_");

SignalBlock::SignalBlock() {
  sigset_t block, old;
  sigemptyset(&block);
  for (int s : kTerminationSignals) sigaddset(&block, s);
  if (sigprocmask(SIG_BLOCK, &block, &old) == 0) {
    memcpy(saved_, &old, sizeof(old));
    active_ = true;
  }
}

SignalBlock::~SignalBlock() {
  if (!active_) return;
  sigset_t old;
  memcpy(&old, saved_, sizeof(old));
  sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool RemoveOnTermination(std::string_view path) {
  const std::string native = ResolvePath(path);
  if (native.empty() || native.size() >= kTemporaryPathSize) return false;
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i]) continue;
    memcpy(g_temporary[i], native.c_str(), native.size() + 1);
    g_temporary_used[i] = 1;
    return true;
  }
  return false;
}

void KeepOnTermination(std::string_view path) {
  const std::string native = ResolvePath(path);
  internal::ForgetTemporaryFile(native);
  internal::KeepTemporaryFile(native);
}

void internal::ForgetAllTemporaryFiles() {
  for (size_t i = 0; i < kTemporarySlots; ++i) g_temporary_used[i] = 0;
}

void internal::ForgetTemporaryFile(const std::string& native) {
  ForgetKeptFile(native);
  for (size_t i = 0; i < kTemporarySlots; ++i) {
    if (g_temporary_used[i] && native == g_temporary[i]) g_temporary_used[i] = 0;
  }
}

bool SignalSafeAppend(const char* path, const char* bytes, size_t size) {
  if (path == nullptr || path[0] == '\0') return false;
  int fd = OpenForAppend(path, false);
  if (fd < 0 && errno == ENOENT) {
    char found[4096];
    if (FindIgnoringCase(path, found, sizeof(found))) fd = OpenForAppend(found, false);
    if (fd < 0) fd = OpenForAppend(path, true);
  }
  if (fd < 0) return false;
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done > 0 || size == 0;
}

DateTime SignalSafeLocalDateTime() {
  return internal::CivilTime(static_cast<int64_t>(time(nullptr)), g_utc_offset_seconds);
}

}  // namespace pv::os
