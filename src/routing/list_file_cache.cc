#include "routing/list_file_cache.h"

#include "settings/list_files.h"

namespace pv {

namespace {

// The entry of `name`, filled by read(entry) when it is not there yet. An
// entry is kept only when the read came back (a file that cannot be read
// ends the run).
template <typename T, typename Read>
const T& Cached(std::map<std::string, T, std::less<>>& cache, std::string_view name, Read read) {
  auto found = cache.find(name);
  if (found != cache.end()) return found->second;
  T entry;
  read(entry);
  return cache.emplace(std::string(name), std::move(entry)).first->second;
}

}  // namespace

const PatternGroup& ListFileCache::Patterns(Settings& settings, std::string_view name) {
  return Cached(patterns_, name, [&](PatternGroup& group) {
    TextList lines;
    ReadListFile(settings, name, lines, ListFileMode::kText);
    group.reserve(lines.size());
    for (const std::string& line : lines) group.emplace_back(UpperStr(line).view());
  });
}

const TextList& ListFileCache::Names(Settings& settings, std::string_view name) {
  return Cached(names_, name, [&](TextList& names) {
    ReadListFile(settings, name, names, ListFileMode::kText);
  });
}

const AddressList& ListFileCache::Addresses(Settings& settings, std::string_view name) {
  return Cached(addresses_, name, [&](AddressList& addresses) { ReadListFile(settings, name, addresses); });
}

const AliasGroups& ListFileCache::Aliases(Settings& settings, std::string_view name) {
  return Cached(aliases_, name, [&](AliasGroups& groups) { ReadListFile(settings, name, groups); });
}

}  // namespace pv
