// The installation-wide settings of the main configuration file.
//
// Each field is named after its key. Paths are stored as native paths; the
// directories end in "/". The settings are filled once by LoadMainConfig and
// read-only afterwards (the log file name lives in Log, which may switch it to
// the default log file once).
#pragma once

#include <cstdint>
#include <string>

#include "frame/lists.h"
#include "frame/text.h"
#include "message/charset.h"

namespace pv {

enum Pop3Type : int { kPop3d = 1, kOs2Pops = 2, kWeasel = 3, kUupcExt = 4, kMbox = 5, kMaildir = 6 };
// The exit codes a run reports in: those of the original program, or the
// codes of sysexits.h that mail servers read.
enum class ExitConvention : int { kOs2 = 0, kSysexits = 1 };
// JOURNAL: the delivery journal is on, off, or follows the run's convention
// (on where the mail server retries: the sysexits codes and LMTP).
enum class JournalSetting : int { kByConvention = 0, kOn = 1, kOff = 2 };
enum ReportMode : int { kReportNone = 0, kReportBody = 1, kReportHeader = 2, kReportFile = 3 };

struct Settings {
  std::string maildir;   // ends in "/"
  std::string spooldir;  // ends in "/"
  TextList users;
  TextList locals;
  TextList postmasters;
  std::string configfile;  // the routing file; empty = HomeDir + "POSTVAN2.CFG"
  AliasGroups alias;
  int pop3type = kPop3d;
  XlatCode xlat = kXlatNotSet;
  XlatCode buildenc = kXlatNotSet;
  TextList nolog;  // upper-case block names
  Str errcfg;
  int erruser = kReportNone;
  int errpostmaster = kReportBody;
  Str mailext;  // begins with "." when not empty
  bool usemime = false;
  bool dummytoucan = false;
  bool newsmtpd = false;
  bool logdetail = false;  // one log line per delivered copy after each "Cfg=" line
  // MAILBOXMODE: the permission bits that mailbox files get beyond 0600
  // (directories get x wherever r is set); 0 = private to the owner.
  uint32_t mailboxmode = 0;
  // MAXREPORTS: delivery-error reports sent about one message before the
  // rest are named together in one report at the end of the run; 0 = every
  // report is sent on its own.
  int maxreports = 10;
  ExitConvention exitcodes = ExitConvention::kOs2;
  // MAXMESSAGESIZE: the largest message the LMTP front door takes, in bytes
  // (written as the rules' SIZE: a number, or one with K or M after it).
  int64_t maxmessagesize = 100 * 1048576;
  // LMTPTIMEOUT: the seconds the LMTP front door waits for a client's next
  // bytes before it ends the connection.
  int lmtptimeout = 300;
  JournalSetting journal = JournalSetting::kByConvention;
  // JOURNALDAYS: the days a journal entry counts (longer than the mail
  // server keeps a message in its queue).
  int journaldays = 7;
  // DUPLICATES = DROP: a message whose Message-ID a user already received
  // (within JOURNALDAYS) is not stored for that user again.
  bool drop_duplicates = false;
  // RECIPIENTDELIMITER: the characters that split a recipient's local part
  // into user and detail ("joe+lists"); the first of them that occurs
  // splits. Empty = no subaddresses.
  std::string recipientdelimiter;
  // DETAILFOLDER = YES: a detail delivers into the user's existing folder of
  // that name (never a new one); else the detail is dropped.
  bool detailfolder = false;
  // BODYLIMIT: the bytes of the body's first part that BODY conditions of
  // the routing file see (written as the rules' SIZE).
  int64_t bodylimit = 64 * 1024;

  // Derived at the end of loading.
  bool all_users = false;
  int rmail_envelope_lines = 5;

  // The directory of the main configuration file (ends in "/", or empty), the
  // fallback directory for list files and the routing file; before loading,
  // the program's own directory.
  std::string home_dir;
  // The main configuration file actually opened.
  std::string cfgname;

  // The first LOCALS entry: the system's own domain.
  const std::string& OwnDomain() const { return locals.front(); }
};

}  // namespace pv
