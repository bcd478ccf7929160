// The capture of standard input: the message a mail server hands over.
//
// A message of up to kHeldCaptureLimit bytes is held in memory under the
// name a capture file would have in SPOOLDIR (a HeldMessage: every reader of
// message files opens that name and gets its bytes), and no file is made for
// it unless the run keeps it. A larger one that standard input's regular file
// holds from its start is held the same way but read where it lies (each
// reader opens that file anew), so its bytes are copied once, into their
// target. Any other larger one (from a pipe) is written, as it is read, into
// a file in SPOOLDIR without a name (opened from SPOOLDIR's descriptor; a
// hidden file of this run's, which the sweep knows, where the file system
// has no files without names), held the same way: it gets the capture's
// name only when the run keeps it, whole and synced before. Either way the
// name stands for the message for as long as the object lives.
//
// Take reads standard input whole: a read or write failure ends the run with
// "#01" and nothing of the message left on the disk. Keep puts the message
// on the disk for good, under its name, synced with its directory, and has
// the run's lock file list it as kept (for a run ending with an error: the
// capture may be its only copy). KeepOnTermination has a termination signal
// do the same. PutOnDisk (for a program that is given the file's name) makes
// the file now, unsynced. Discard removes what the capture put on the disk
// that the run does not keep; the destructor does the same.
//
// One object per message: a process may hold several (one per message of a
// session), each under a name of its own.
#pragma once

#include <cstddef>
#include <string>

#include "message/held_message.h"
#include "platform/os.h"
#include "settings/run.h"

namespace pv {

inline constexpr size_t kHeldCaptureLimit = 1u << 20;

class StdinCapture : public HeldMessage {
 public:
  explicit StdinCapture(Run& run) : run_(run) {}
  ~StdinCapture() override;

  // Reads standard input into the capture; its name is a fresh unique name
  // in `directory` (ending in "/"). Fatal on failure.
  void Take(std::string_view directory);
  // Holds a message that came another way (an LMTP client's, at most
  // kHeldCaptureLimit bytes) as Take holds a small one. Fatal when the
  // directory does not exist.
  void HoldBytes(std::string_view directory, std::string bytes);
  // The name that stands for the message ("" before Take).
  const std::string& path() const { return path_; }
  // Whether a file of the name exists because this capture made it.
  bool on_disk() const { return on_disk_; }

  // A termination signal keeps the message on the disk (with the line
  // "R " + note in the lock file when note is not empty).
  void KeepOnTermination(std::string_view note);
  // Puts the message on the disk for good (see above); failures are ignored,
  // the run is ending with an error already. The name may change when the
  // one chosen is taken by a file made meanwhile: path() tells.
  void Keep(std::string_view note);
  bool PutOnDisk() override;
  void Discard();

 private:
  // Picks the fresh name in the directory (fatal when it does not exist);
  // returns the directory ending in "/".
  std::string ChooseName(std::string_view directory);
  // Makes the file of the name, writes the held bytes into it, and leaves it
  // open in `file`; false when the name was taken or the write failed.
  bool WriteOut(os::File& file);
  // Writes the held message into `file` at its position; false on failure.
  bool CopyInto(os::File& file);
  // Has a termination signal write the held message out.
  void ArmTermination();
  // Makes the file without a name in the directory (fatal when it cannot
  // be made) and writes `bytes`, the first `pending` bytes of `buffer` and
  // the rest of `input` into it; the failure (and no file) when that fails.
  os::ErrorCode WriteUnnamed(const std::string& directory, std::string& bytes, size_t pending,
                             os::File& input, char* buffer);
  // Gives the file without a name (or the hidden one) the capture's name;
  // with `fresh`, a taken name gets a fresh one (path_ changes). False when
  // that fails.
  bool NameUnnamed(bool fresh);
  // Closes the file without a name (a hidden one is removed).
  void DropUnnamed();

  Run& run_;
  std::string path_;
  os::Directory spool_;     // where the file without a name lies
  os::File unnamed_;        // a large message from a pipe, while it has no name
  std::string hidden_name_; // its hidden name, where files without names cannot be made
  bool on_disk_ = false;
  bool keep_on_termination_ = false;
  std::string note_;
};

}  // namespace pv
