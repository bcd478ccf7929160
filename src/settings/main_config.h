// The main configuration file "POSTVANE.CFG": its 21 original keys,
// LOGDETAIL, MAILBOXMODE, MAXREPORTS (a whole number, 0 or more: reports
// sent about one message), EXITCODES, and for the LMTP front door
// MAXMESSAGESIZE (the largest message taken, default 100M) and LMTPTIMEOUT
// (seconds a client may stay silent, default 300).
//
// LoadMainConfig resets every setting of run.settings to its default, finds
// and reads the file, and sets the settings it names. The file is
// run.params.cfgname when that is given (the -c switch); otherwise the ETC
// environment variable's directory + "POSTVANE.CFG" (the current directory
// when ETC is unset), and failing that the program's own directory +
// "POSTVANE.CFG". settings.cfgname becomes the file actually opened and
// settings.home_dir its directory. The LOGFILE value goes to run.log.
//
// Lines are "key = value" or "key: value" with "#" and ";" comments; keys are
// case-insensitive, values keep their case. A setting holding one value takes
// the last one given; the list keys add in file order. After the last line
// LOCALS defaults to "localhost", POSTMASTERS to "postmaster", "*" among the
// USERS has the mailbox directory scanned, and rmail_envelope_lines follows
// NEWSMTPD.
//
// EXITCODES names the convention of the exit codes: OS2 (the default) or
// SYSEXITS.
//
// JOURNAL (YES or NO; unset: on under the sysexits codes and LMTP),
// JOURNALDAYS (1 or more, default 7) and DUPLICATES (KEEP, the default, or
// DROP) set up the delivery journal.
//
// RECIPIENTDELIMITER (characters, each one a delimiter) and DETAILFOLDER
// (YES or NO, default NO) deliver subaddresses: see routing/local_recipients.
// BODYLIMIT (a size above 0 as MAXMESSAGESIZE takes it, default 64K): how
// much of the body's first part the rules' BODY conditions see.
//
// It returns only when the whole file was accepted. The first error ends the
// run: "Error opening config file " + cfgname (with -c), "Error opening config
// file POSTVANE.CFG" (after the search), or "Config file " + cfgname +
// " - error in line " + n, where n counts every line read, comments and blank
// lines included; the fatal report's reason names the file, the line, the key
// and what is wrong with it ("did you mean" the nearest key for an unknown one,
// the accepted values for a value that is not).
#pragma once

#include <string>

#include "settings/config_problem.h"
#include "settings/run.h"

namespace pv {

// With a check, a line that is not accepted (and a list file it names that
// cannot be read) is added to check->problems and the reading goes on; the
// lines of every key are noted. Only a file found nowhere still ends the run.
void LoadMainConfig(Run& run, ConfigCheck* check = nullptr);

// What a run needs of the main configuration when it ends before the file
// was accepted (a refused command line, a fatal error before or while the
// file was read): the last accepted EXITCODES and LOGFILE values the file
// gives, anywhere in it. The file is found as LoadMainConfig finds it (cfgname
// as -c gives it, empty = search); nothing else is read and nothing written.
// A file that cannot be found or read gives the defaults.
struct EarlySettings {
  ExitConvention exitcodes = ExitConvention::kOs2;
  std::string logfile;  // native; empty when the file gives none
};
EarlySettings PeekMainConfig(const std::string& cfgname);

// A DUPLICATES value, KEEP or DROP in any letter case; false for another.
bool ParseDuplicates(std::string_view value, bool& drop);

}  // namespace pv
