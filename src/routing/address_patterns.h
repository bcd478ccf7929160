// FROM and TO patterns as the rule engine matches them: upper-cased and split
// at their first "@" once, when the routing file or the list file that holds
// them is read, and then only referred to by the rules that use them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "frame/lists.h"
#include "message/pattern.h"

namespace pv {

struct AddressPattern {
  // `upper`: one word of a FROM or TO line, or one line of a list file,
  // upper-cased.
  explicit AddressPattern(std::string_view upper);

  std::string text;    // as given
  // Before the first "@"; empty (matching anything) for a domain pattern.
  std::string_view local() const { return std::string_view(text).substr(0, local_size_); }
  // After it, or the whole pattern when it has no "@".
  std::string_view domain() const { return std::string_view(text).substr(domain_start_); }
  bool locals = false; // the domain is "LOCALS"
  // Whether the parts hold a "*" (else MatchPattern is plain equality, or
  // anything for an empty part).
  bool local_wild = false;
  bool domain_wild = false;

  // MatchPattern of the parts, without looking for the "*" again.
  bool LocalMatches(std::string_view text) const { return Matches(local(), local_wild, text); }
  bool DomainMatches(std::string_view text) const { return Matches(domain(), domain_wild, text); }

 private:
  static bool Matches(std::string_view part, bool wild, std::string_view text) {
    if (!wild) return part.empty() || part == text;
    return MatchPattern(part, text);
  }
  // The parts as places in `text` (which a pattern's moves carry along),
  // not copies of their own.
  uint32_t local_size_ = 0;
  uint32_t domain_start_ = 0;
};

// Patterns in the order of their line or list file.
using PatternGroup = std::vector<AddressPattern>;

// The patterns of a rule: groups owned by the parsed routing file and the
// list-file cache, which outlive every rule run that refers to them. Adding
// a group copies no pattern.
class PatternList {
 public:
  void Clear() { groups_.clear(); }
  void Add(const PatternGroup& group) { groups_.push_back(&group); }
  // No pattern at all (an empty list file adds none).
  bool empty() const {
    for (const PatternGroup* group : groups_) {
      if (!group->empty()) return false;
    }
    return true;
  }
  const std::vector<const PatternGroup*>& groups() const { return groups_; }
  // The patterns in order, separated by one blank (for the trace).
  std::string Text() const;

 private:
  std::vector<const PatternGroup*> groups_;
};

// The patterns of a text list (each entry upper-cased), as one group.
PatternGroup PatternsOf(const TextList& upper_patterns);

}  // namespace pv
