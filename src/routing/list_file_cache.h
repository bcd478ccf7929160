// The list files that the routing file's lines name with "%", each read once
// per run (at the first line that needs it) and then kept: FROM and TO
// pattern files, POP3 name files, FORWARD address files and ALIAS files.
//
// A file is read with ReadListFile in the mode its keyword reads it in, at
// the moment a rule run first handles a line naming it, so a file that
// cannot be read ends the run at the same line as ever; a later line or
// rule run naming it gets what was read then. Every reference returned
// stays valid for the cache's life.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "frame/lists.h"
#include "message/address.h"
#include "routing/address_patterns.h"
#include "settings/settings.h"

namespace pv {

class ListFileCache {
 public:
  // A FROM or TO pattern file; `name` as on the line (upper-cased), without "%".
  const PatternGroup& Patterns(Settings& settings, std::string_view name);
  // A POP3 file of mailbox names (text mode), case kept.
  const TextList& Names(Settings& settings, std::string_view name);
  // A FORWARD file of addresses (address mode).
  const AddressList& Addresses(Settings& settings, std::string_view name);
  // An ALIAS file (alias mode), one group per line.
  const AliasGroups& Aliases(Settings& settings, std::string_view name);

 private:
  std::map<std::string, PatternGroup, std::less<>> patterns_;
  std::map<std::string, TextList, std::less<>> names_;
  std::map<std::string, AddressList, std::less<>> addresses_;
  std::map<std::string, AliasGroups, std::less<>> aliases_;
};

}  // namespace pv
