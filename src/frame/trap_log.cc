/*
 * Turns a trap report into one line of text and appends it to a log file from inside the trap
 * handler. InstallTrapHandler and SetTrapLogFile copy the paths into fixed global arrays
 * beforehand, so that OnTrap only has to read them. FormatTrapLine builds the line through a
 * Writer in a buffer on OnTrap's stack, and the formatting allocates no memory.
 */
#include "frame/trap_log.h"

#include "frame/log.h"

namespace pv {

namespace {

constexpr size_t kPathCapacity = 4096;
char g_log_file[kPathCapacity];
char g_default_log_file[kPathCapacity];

void CopyPath(char* destination, const std::string& path) {
  // A path longer than 4095 bytes is cut to leave room for the closing zero.
  size_t n = path.size() < kPathCapacity - 1 ? path.size() : kPathCapacity - 1;
  for (size_t i = 0; i < n; ++i) destination[i] = path[i];
  destination[n] = '\0';
}

struct Writer {
  char* out;
  size_t n = 0;
  // Writer's methods stop at 253 bytes, so the unchecked CR LF at the end of FormatTrapLine brings
  // the line to 255 at most.
  void Text(const char* s) {
    while (*s && n < 253) out[n++] = *s++;
  }
  void Digits2(int v) {
    if (n + 2 > 253) return;
    out[n++] = static_cast<char>('0' + (v / 10) % 10);
    out[n++] = static_cast<char>('0' + v % 10);
  }
  void Decimal(uint32_t v) {
    char digits[12];
    int k = 0;
    do {
      digits[k++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v);
    while (k > 0 && n < 253) out[n++] = digits[--k];
  }
  void Hex(uint64_t v, int width) {
    static const char kHex[] = "0123456789ABCDEF";
    for (int shift = (width - 1) * 4; shift >= 0 && n < 253; shift -= 4) out[n++] = kHex[(v >> shift) & 0xF];
  }
};

void OnTrap(const os::TrapReport& report) {
  char line[256];
  size_t n = FormatTrapLine(report, os::SignalSafeLocalDateTime(), line);
  // An empty path or a failed append sends the line to the default file instead.
  if (g_log_file[0] && os::SignalSafeAppend(g_log_file, line, n)) return;
  os::SignalSafeAppend(g_default_log_file, line, n);
}

}  // namespace

size_t FormatTrapLine(const os::TrapReport& report, const os::DateTime& now, char* out) {
  Writer w{out};
  w.Digits2(now.day);
  w.Text("/");
  w.Digits2(now.month);
  w.Text("/");
  w.Decimal(static_cast<uint32_t>(now.year));
  w.Text(" ");
  w.Digits2(now.hours);
  w.Text(":");
  w.Digits2(now.minutes);
  w.Text(":");
  w.Digits2(now.seconds);
  // This value marks a signal, so the line carries the signal number and no address.
  if (report.exception == 0xC0010003u) {
    w.Text(" FATAL ERROR: Got signal ");
    w.Decimal(report.signal_number);
    switch (report.signal_number) {
      case 1: w.Text(" (Ctrl+C)"); break;
      case 3: w.Text(" (Kill)"); break;
      case 4: w.Text(" (Ctrl+Break)"); break;
      default: w.Text(" (Unknown)"); break;
    }
  } else {
    w.Text(" FATAL ERROR: Trap ");
    w.Hex(report.exception, 8);
    w.Text(" at ");
    w.Hex(report.address, 16);
    if (report.exception == 0xC0000005u && report.has_access) {
      w.Text(" Code = ");
      w.Hex(report.access_code, 8);
      w.Text(" Address = ");
      w.Hex(report.access_address, 16);
    }
    if (report.has_module) {
      w.Text(" (");
      w.Text(report.module_name);
      w.Text(":");
      w.Hex(report.module_object, 8);
      w.Text(":");
      w.Hex(report.module_offset, 16);
      w.Text(")");
    }
  }
  out[w.n++] = '\r';
  out[w.n++] = '\n';
  return w.n;
}

void SetTrapLogFile(const std::string& path) { CopyPath(g_log_file, path); }

void InstallTrapHandler() {
  // Copied before the handler is installed, so that a trap right afterwards already finds the
  // default path.
  CopyPath(g_default_log_file, DefaultLogFile());
  os::InstallTrapHandler(&OnTrap);
}

}  // namespace pv
