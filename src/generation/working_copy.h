// The working copy of a message and the body-only copy made from it.
//
// BuildWorkingCopy writes a new temporary file (mode 0600) into SPOOLDIR that
// holds the form of the message the current rule delivers:
//   - built mail: a composed header ("Date:", "From:", "To:", "Subject:" when
//     there is one, the three MIME lines when a table is chosen, an empty
//     line) followed by the whole input file as its body;
//   - a changed header: the message with every changed field regenerated in
//     place (address fields folded at 79 columns, the Content-Type charset
//     re-labelled), all other header lines copied whole with CR LF;
//   - otherwise: the message byte for byte.
// A leading RMAIL envelope is left out in all three cases, and with a table
// chosen every byte written is translated through it. The body (and the whole
// message when nothing in the header changes) moves in raw blocks of up to
// 64 KiB without line handling, so its line ends are kept as they are. Every
// failure is fatal; a working copy left unfinished by a fatal error is
// deleted.
//
// The copy is held in memory (a HeldMessage: the header as it is written,
// then the rest of the message file, translated as it is read), so a
// destination copies the body once, from the message file into its target;
// it becomes a file of its own only when something outside this process
// must read it (WorkingCopy::OnDisk), or when its header is too large to
// hold (a header without an end, past kHeldHeadLimit bytes).
//
// WriteBodyOnlyCopy writes the bytes after the first empty line of a working
// copy into a new temporary file in SPOOLDIR; a copy without an empty line
// gives an empty file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "frame/text.h"
#include "message/address.h"
#include "message/analysed_header.h"
#include "message/charset.h"
#include "message/held_message.h"
#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// What the copy is made from.
struct WorkingCopySource {
  std::string_view message_file;           // the input message (the plain text in build mode)
  bool build_mode = false;
  Str subject;                             // for built mail; empty = no "Subject:" line
  const AddressList* senders = nullptr;    // the "From:" of built mail
  const AddressList* recipients = nullptr; // the "To:" of built mail
  const AnalysedHeader* header = nullptr;  // fields, Content-Type, RMAIL facts
  bool header_changed = false;             // regenerate the changed fields
  // The clock reading for the "Date:" line of built mail; null = read the clock.
  const os::DateTime* date = nullptr;
};

// The charset the copy is labelled with and the table that converts into it.
struct Translation {
  Charset target = kCharsetAlt;
  uint8_t table = kNoTable;  // kNoTable = no translation
};

// The most bytes of a header a working copy holds in memory.
inline constexpr size_t kHeldHeadLimit = 1u << 20;

// A working copy of this run's own: a name that readers of message files
// open (LineFile), for as long as the object lives; a file in SPOOLDIR only
// once OnDisk made one. Erased (held bytes let go, a file deleted) when it
// goes.
class WorkingCopy {
 public:
  WorkingCopy() = default;
  WorkingCopy(WorkingCopy&& other) noexcept;
  WorkingCopy& operator=(WorkingCopy&& other) noexcept;
  WorkingCopy(const WorkingCopy&) = delete;
  WorkingCopy& operator=(const WorkingCopy&) = delete;
  ~WorkingCopy();

  // The name that stands for the copy; empty when there is none.
  const std::string& path() const { return path_; }
  bool empty() const { return path_.empty(); }
  // Whether the copy is held in memory (no file of the name is ours).
  bool held() const { return held_ != nullptr; }
  // Makes the copy a private file in SPOOLDIR (a temporary one, removed by a
  // termination signal), under its name or, when that was taken meanwhile,
  // a fresh one; returns the path. Failures are fatal.
  const std::string& OnDisk(Run& run);
  // Lets the held bytes go, or deletes the file; the copy is empty then.
  void Erase();

 private:
  friend WorkingCopy BuildWorkingCopy(Run&, const WorkingCopySource&, const Translation&, int64_t&);
  // Writes the held copy into `file` (new and empty, named `name`) and
  // closes it; the copy is that file from then on.
  void WriteOut(os::File& file, const std::string& name);

  std::string path_;
  std::unique_ptr<HeldMessage> held_;
};

// Makes a new working copy (held in memory, see above); sets size to the
// number of bytes it holds.
WorkingCopy BuildWorkingCopy(Run& run, const WorkingCopySource& source,
                             const Translation& translation, int64_t& size);

// Whether the copy of `source` under `translation` differs from the bytes of
// the message file: built mail, a changed header, a translation, or an RMAIL
// envelope to leave out. A message that is not changed needs no working copy:
// its destinations can read the message file itself.
bool CopyChangesMessage(const WorkingCopySource& source, const Translation& translation);

// For a message that is not changed: fails where BuildWorkingCopy would fail
// before its first byte (a SPOOLDIR that is no directory ends the run with
// "Invalid path: " + SPOOLDIR, a message file that does not open with
// "Cannot open file (4) " + its name), writes nothing, and returns the size
// its working copy would have: the message file's.
int64_t UnchangedMessageSize(Run& run, std::string_view message_file);

// Writes the body of a working copy (the bytes after the empty line that ends
// its header) into a new file in SPOOLDIR; returns its path.
std::string WriteBodyOnlyCopy(Run& run, std::string_view workingCopyFile);

}  // namespace pv
