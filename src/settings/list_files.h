// List files: the files named with "%" whose lines supply list entries.
//
// ReadListFile appends the entries of one list file to a target list. A
// leading "%" of the name is dropped; an empty name reads nothing. The file is
// looked for under its own (native) name first, then in settings.home_dir.
// Every line has its comment (from the first "#" or ";") cut off, runs of
// blanks collapsed to one space and both ends trimmed; lines that are then
// empty are skipped. What a remaining line means depends on the mode.
//
// The function returns only when the whole file was read. A file found
// nowhere ends the run with "Cannot open file (1) " + name, a read error with
// "Reading file " + name + " error" (name without the "%"). Only a regular
// file of at most 64 MiB is read: a device, FIFO, socket or directory ends
// the run the same way with "Cannot open file (1) " (error 5), a larger file
// too (error 8), so that no list file can keep a run reading for ever.
#pragma once

#include <string_view>

#include "frame/lists.h"
#include "message/address.h"
#include "settings/settings.h"

namespace pv {

enum class ListFileMode {
  kText = 0,          // one entry per line, the whole line
  kAddresses = 1,     // an address-list text per line, "<>" = "unknown@unknown"
  kAlias = 2,         // one alias group per line: the words of the line
  kNameValue = 3,     // the name in front of "=" (lines starting "SET" are not)
  kPasswordFile = 4,  // the name in front of the first ":" of a line ending in ":"
};

// Modes kText, kNameValue and kPasswordFile. In text mode into
// settings.users, a line "*" turns settings.all_users on instead of adding an
// entry. The list modes of the other overloads read as kText here.
void ReadListFile(Settings& settings, std::string_view name, TextList& target, ListFileMode mode);
// Mode kAddresses: every address of every line, in order.
void ReadListFile(Settings& settings, std::string_view name, AddressList& target);
// Mode kAlias: one group per line.
void ReadListFile(Settings& settings, std::string_view name, AliasGroups& target);

}  // namespace pv
