// A small installation for end-to-end tests: a temporary directory holding
// etc/POSTVANE.CFG, etc/POSTVAN2.CFG, mail/, spool/, in/ and the semaphore
// directory, and a way to run the built binary in it with its own
// environment (current directory = the site's root).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "support/process_runner.h"
#include "support/temp_dir.h"

namespace pv::test {

// A small message from a remote sender to joe@localhost, for the tests that
// only need some message to deliver.
inline constexpr char kPlainMessage[] =
    "From: Carol <carol@remote.test>\r\n"
    "To: joe@localhost\r\n"
    "Subject: hi\r\n"
    "\r\n"
    "body line\r\n";

class Site {
 public:
  // Writes a main configuration made of the default lines (MAILDIR, SPOOLDIR,
  // LOGFILE, CONFIGFILE pointing into the site) followed by `extra`.
  explicit Site(const std::string& extra_config = "");

  const TempDir& dir() const { return dir_; }
  std::string root() const { return dir_.path(); }
  std::string MailDir() const { return dir_.At("mail/"); }
  std::string SpoolDir() const { return dir_.At("spool/"); }

  void WriteConfig(const std::string& extra_config);
  void WriteRules(const std::string& rules);
  // Writes a message under in/ and returns its absolute path.
  std::string WriteMessage(const std::string& name, const std::string& bytes);

  ProcessResult Run(const std::vector<std::string>& args, const std::string& input = "");
  std::map<std::string, std::string>& env() { return env_; }

  std::string Read(const std::string& relative) const { return dir_.Read(relative); }
  // The log with the date and time of every entry removed ("text\n" per entry).
  std::string LogTexts() const;
  // The names of the regular files in a directory below the site, sorted.
  std::vector<std::string> Files(const std::string& relative) const;
  // The same without the hidden names (those that begin with ".").
  std::vector<std::string> VisibleFiles(const std::string& relative) const;
  // How many messages the POP3D mailbox mail/<box> holds (0 when it is missing).
  int MessagesIn(const std::string& box) const;

 private:
  TempDir dir_;
  std::map<std::string, std::string> env_;
};

// The text with every "{root}" replaced by the root (a site's directory), and
// the reverse: every occurrence of the root replaced by "{root}".
std::string WithRoot(std::string text, const std::string& root);
std::string WithoutRoot(std::string text, const std::string& root);

}  // namespace pv::test
