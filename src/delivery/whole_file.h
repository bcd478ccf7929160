// A file that appears under its name only with its whole content.
//
// Every file that a reader picks up by its name (a ".MSG" file of a directory
// mailbox or of a spool, an ".IDX" or ".FWD" file, a saved copy under BAD, a
// report file) is written through one of these:
//
//   1. It is created exclusively under a hidden name in its final directory,
//        directory + ".pv-" + run.run_id + "-" + k + ".tmp"
//      (k counts from 1 within the process; a name that is taken, by a run
//      that died with the same id, moves on to the next k), held read-write
//      with deny-read-write sharing. No reader's pattern matches a name that
//      begins with ".", nor one that ends in ".tmp" (a reader that lists
//      "*.MSG" without regard to hidden names still never sees it).
//      The directory is opened once, without following a link in its last
//      component (MAILDIR and SPOOLDIR themselves may be links, as the
//      administrator set them up), and every name below is made, linked and
//      removed through that descriptor: a directory swapped for a link
//      meanwhile changes nothing. A link where the directory should be is
//      "Cannot create a unique file in " + directory.
//   2. The caller writes the content through file().
//   3. Publish() syncs the bytes, then gives the file its unique name
//        directory + n + extension
//      with n drawn from run.random (0 to 99,999,999, decimal without leading
//      zeros) in one step that fails when the name exists in any letter case
//      (os::LinkFile); a taken name (or any other failure but a missing
//      directory) draws the next n after a pause of 1 ms, for 256 candidates. Then the hidden name is removed, the file closed
//      and the directory synced (and, when the caller made the directory for
//      this file, its parent too).
//
// A failure after the link (closing, syncing the directory) removes the
// final name again, so a delivery that fails leaves no file behind.
//
// So a reader sees the file under its final name with all its bytes, or not
// at all; the name's number is chosen only when the bytes are on the disk.
//
// Until Publish() has succeeded every way out removes the hidden file: the
// destructor does (the unwinding of a fatal error), and the name is handed to
// os::RemoveOnTermination for a termination signal. A run killed outright
// (SIGKILL) leaves only the hidden name, which a sweep recognises by its
// prefix ".pv-" + run_id + "-". A run killed between the link and the removal
// of the hidden name leaves the published file with a second, hidden name:
// removing that name loses nothing.
//
// Failures end the run: a directory that does not exist is "Invalid path: " +
// directory, at the creation, before any byte is written; 256 taken names are
// "Cannot create a unique file in " + directory; a failed sync or close is a
// file error at the caller's location code. With
// os::CreateMode::kPrivate the published file is a temporary one too: a
// termination signal removes it under its final name (os::RemoveOnTermination).
#pragma once

#include <string>
#include <string_view>

#include "platform/os.h"
#include "settings/run.h"

namespace pv {

// The extension of every hidden name, in every layout and spool.
inline constexpr std::string_view kHiddenExtension = ".tmp";

// Whether a directory is MAILDIR or SPOOLDIR itself, whose last component
// may be a link the administrator made; every directory below them is
// opened without following one.
bool IsConfiguredRoot(const Run& run, std::string_view directory);

class WholeFile {
 public:
  // Creates the hidden file in directory (which ends in "/"); extension is
  // empty or begins with ".".
  WholeFile(Run& run, std::string_view directory, std::string_view extension,
            os::CreateMode mode = os::CreateMode::kShared);
  // Removes the hidden file unless it was published (Discard).
  ~WholeFile();
  WholeFile(const WholeFile&) = delete;
  WholeFile& operator=(const WholeFile&) = delete;

  // Open read-write at offset 0 until Publish(); the caller checks its writes.
  os::File& file() { return file_; }
  const std::string& hidden_path() const { return hidden_; }

  // Makes the file appear under a unique name and returns that path
  // (directory + n + extension, the directory as the caller gave it). A
  // pending error of file() is a file error at `where`.
  std::string Publish(std::string_view where);

  // A directory that the caller created for this file: its parent is synced
  // too when the file is published, so the directory's name is as durable as
  // the file's.
  void SyncParentOnPublish() { sync_parent_ = true; }

  bool published() const { return published_; }

  // Unless published: closes the file and removes it under every name it
  // has. Safe to call more than once.
  void Discard();

 private:
  Run& run_;
  std::string directory_;
  os::Directory opened_;  // directory_, opened once
  std::string extension_;
  std::string hidden_;
  std::string hidden_name_;  // hidden_ without its directory
  os::CreateMode mode_;
  os::File file_;
  std::string linked_;       // the final name once the link is made
  std::string linked_name_;  // linked_ without its directory
  bool published_ = false;
  bool sync_parent_ = false;
};

}  // namespace pv
