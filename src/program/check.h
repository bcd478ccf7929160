// postvane --check: the configuration checked as a whole, nothing delivered.
//
// CheckConfiguration reads the main configuration (run.params.cfgname, or
// the file the search finds), the whole routing file (every block, not only
// one a message would select) and every list file the two name. It prints
// each problem it finds on standard output as "file:line: key: what is
// wrong": a line without separator or with an empty value, an unknown key or
// keyword (with the nearest valid one), a value that is not accepted (with
// what would be), a list file that cannot be read, a block that a FORWARD
// target or ERRCFG names but the file lacks, a second block of a name already
// used, a directory or program that does not exist, a POP3 target user that
// USERS lacks, and a TARGET before any ACTION. It writes no file, no log line
// and delivers nothing. Returns kCheckClean when it found no problem (after
// printing one line saying so), else kCheckProblems (after one line on
// standard error saying so).
#pragma once

#include "settings/run.h"

namespace pv {

int CheckConfiguration(Run& run);

}  // namespace pv
