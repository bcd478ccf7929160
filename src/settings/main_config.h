// The main configuration file "POSTVANE.CFG": its 21 original keys,
// LOGDETAIL, MAILBOXMODE and MAXREPORTS (a whole number, 0 or more: reports
// sent about one message).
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
// It returns only when the whole file was accepted. The first error ends the
// run: "Error opening config file " + cfgname (with -c), "Error opening config
// file POSTVANE.CFG" (after the search), or "Config file " + cfgname +
// " - error in line " + n, where n counts every line read, comments and blank
// lines included.
#pragma once

#include "settings/run.h"

namespace pv {

void LoadMainConfig(Run& run);

}  // namespace pv
