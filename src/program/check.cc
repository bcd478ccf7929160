/*
 * Checks a configuration in two stages and gathers what it finds into one sorted report. Loading
 * the main configuration fills run_.settings, which the later checks read, so a fatal error there
 * ends the check at once. The routing file is then read twice: the first pass records the block
 * names and their lines, the second checks line by line and can therefore resolve a block that is
 * defined further down. Problems collect in problems_ instead of stopping the check, and FatalExit
 * is caught and turned into such an entry. Report sorts and prints them and picks the exit code.
 */
#include "program/check.h"

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "delivery/delivery_journal.h"
#include "frame/fatal.h"
#include "frame/nearest_word.h"
#include "message/text_operations.h"
#include "platform/os.h"
#include "program/exit_codes.h"
#include "routing/local_recipients.h"
#include "routing/rule_file.h"
#include "settings/config_problem.h"
#include "settings/folder_names.h"
#include "settings/list_files.h"
#include "settings/main_config.h"

namespace pv {

namespace {

// Holds the state of one check. Nothing resets problems_ or the block tables, so an instance
// serves for a single CheckAll.
class Checker {
 public:
  explicit Checker(Run& run) : run_(run) {}

  // Control ends in Report on both paths. The checks after the load depend on the settings it
  // fills in, so they are skipped when it throws, and the report then holds just the fatal reason.
  int CheckAll() {
    ConfigCheck check;
    try {
      LoadMainConfig(run_, &check);
    } catch (const FatalExit& exit) {
      // The load can fail before a file name is settled; the report still needs a name to print.
      std::string file = run_.settings.cfgname.empty() ? std::string("POSTVANE.CFG") : run_.settings.cfgname;
      problems_.push_back({file, 0, "", exit.reason});
      return Report();
    }
    problems_ = std::move(check.problems);
    key_lines_ = std::move(check.key_lines);
    CheckMainSettings();
    CheckRoutingFile();
    return Report();
  }

 private:
  // ------------------------------------------------------------ the main configuration

  int32_t KeyLine(std::string_view key) const {
    // The map compares with std::less<>, so a string_view is looked up without building a string.
    // A key with no recorded line gives 0, which NeedDirectory takes to mean that the setting is a
    // default.
    auto found = key_lines_.find(key);
    return found == key_lines_.end() ? 0 : found->second;
  }

  void MainProblem(std::string_view key, std::string what) {
    problems_.push_back({run_.settings.cfgname, KeyLine(key), std::string(key), std::move(what)});
  }

  void NeedDirectory(std::string_view key, const std::string& directory) {
    if (os::IsDirectory(directory)) return;
    std::string what = "directory ";
    what.append(Quoted(directory)).append(" does not exist");
    if (KeyLine(key) == 0) what.append(" (the default)");
    MainProblem(key, what);
  }

  void CheckMainSettings() {
    NeedDirectory("MAILDIR", run_.settings.maildir);
    NeedDirectory("SPOOLDIR", run_.settings.spooldir);
    CheckJournal();
    const std::string& log = run_.log.file();
    if (!log.empty()) {
      // A log name without a directory part has no directory to look for, so an empty result is
      // passed over.
      std::string_view directory = DirectoryPart(log);
      if (!directory.empty() && !os::IsDirectory(std::string(directory))) {
        std::string what = "the directory of ";
        what.append(Quoted(log)).append(" does not exist");
        MainProblem("LOGFILE", what);
      }
    }
  }

  // A journal that is there is read through; one that cannot be used is a
  // problem of JOURNAL, with how to mend it. Nothing is written.
  void CheckJournal() {
    // Both steps report through why: Open when it returns no journal, Verify for one that was
    // opened. A null journal with why still empty counts as no problem.
    std::string why;
    std::unique_ptr<DeliveryJournal> journal = DeliveryJournal::Open(
        run_.settings.spooldir, DeliveryJournal::Access::kReadOnly, run_.settings.journaldays, &why);
    if (journal != nullptr) why = journal->Verify();
    if (why.empty()) return;
    MainProblem("JOURNAL", "the delivery journal cannot be used: " + why + "; " +
                               DeliveryJournal::Mending(run_.settings.spooldir));
  }

  // ------------------------------------------------------------ the routing file

  void RuleProblem(int32_t line, const Str& keyword, std::string what) {
    problems_.push_back({routing_file_, line, keyword.str(), std::move(what)});
  }

  // Reads a list file as a run would; a file that cannot be read is a problem
  // of the line that names it.
  void ReadList(int32_t line, const Str& keyword, const std::function<void()>& read) {
    try {
      read();
    } catch (const FatalExit& exit) {
      RuleProblem(line, keyword, exit.reason);
    }
  }

  // The names of the blocks, in the case the file gives them, and the line
  // of each one's first CONFIG; a second block of a name is a problem.
  bool CollectBlocks() {
    try {
      RuleFileReader file(routing_file_);
      int keyword = 0;
      Str keyword_text, value;
      for (;;) {
        RuleFileReader::Line line = file.NextLine(keyword, keyword_text, value);
        if (line == RuleFileReader::Line::kEnd) break;
        if (line != RuleFileReader::Line::kOk || keyword != kKeywordConfig) continue;
        std::string upper = UpperCase(value.view());
        auto [place, fresh] = blocks_.emplace(upper, file.LineNumber());
        if (fresh) {
          block_names_.push_back(value.str());
          continue;
        }
        std::string what = "a second block ";
        what.append(Quoted(value.view())).append(" is never reached (the first is in line ");
        what.append(IntToStr(place->second).view()).append(")");
        RuleProblem(file.LineNumber(), keyword_text, what);
      }
    } catch (const FatalExit& exit) {
      // The fault is laid on the CONFIGFILE key of the main configuration, as that is the setting
      // that leads to this file. Returning false also keeps CheckRoutingFile from the line checks
      // and the ERRCFG check, which would need a complete block table.
      problems_.push_back({run_.settings.cfgname, KeyLine("CONFIGFILE"), "CONFIGFILE", exit.reason});
      return false;
    }
    return true;
  }

  std::string MissingBlock(std::string_view name) const {
    std::string what = "no block ";
    what.append(Quoted(name)).append(" in ").append(routing_file_);
    // The views point into block_names_, which must not change while they are in use. Those names
    // keep the spelling of the file, so the suggestion can be copied as it stands.
    std::vector<std::string_view> names(block_names_.begin(), block_names_.end());
    std::string_view nearest = NearestWord(name, names);
    if (!nearest.empty()) what.append(" (did you mean ").append(nearest).append("?)");
    return what;
  }

  // The keys of blocks_ are upper-cased, so the name has to be as well; block names thus match
  // regardless of case. The answer is complete only after CollectBlocks has gone through the whole
  // file.
  bool HasBlock(std::string_view name) const { return blocks_.count(UpperCase(name)) != 0; }

  // The tests run from the form of the name to its existence, and the first that decides ends the
  // check, so a name yields one problem at most. cut marks a name that ends a value the reader
  // reports as cut; it is tested before the reserved words, so that a cut name cannot pass as one
  // of them.
  void CheckUser(int32_t line, const Str& keyword, std::string_view name, bool cut = false) {
    const std::string refused_cut = cut ? FolderNameError(name, true) : std::string();
    if (!refused_cut.empty()) {
      RuleProblem(line, keyword, refused_cut);
      return;
    }
    std::string upper = UpperCase(name);
    // These words are accepted in any case without being looked up among the users.
    if (upper == "NULL" || upper == "ALL" || upper == "*" || upper == "POSTMASTER" || upper == "POSTVANE") return;
    const Settings& s = run_.settings;
    const std::string refused = FolderNameError(name);
    if (!refused.empty()) {
      RuleProblem(line, keyword, refused);
      return;
    }
    if (!FolderOfKnownUser(s, name).empty()) return;
    std::vector<std::string_view> users;
    for (const std::string& user : s.users) {
      // Under kWeasel an entry FORWARD in USERS does not count as a match, so the loop runs on and
      // the message gives the reason. users is filled along the way and is complete whenever the
      // code below is reached.
      if (UpperCase(user) == upper && !(s.pop3type == kWeasel && upper == "FORWARD")) return;
      users.push_back(user);
    }
    std::string what = "no user ";
    what.append(Quoted(name)).append(" among USERS");
    if (s.pop3type == kWeasel && upper == "FORWARD") what.append(" (FORWARD is no mailbox under WEASEL)");
    std::string_view nearest = NearestWord(name, users);
    if (!nearest.empty()) what.append(" (did you mean ").append(nearest).append("?)");
    RuleProblem(line, keyword, what);
  }

  // A value may mix user names and list files marked with %. Every name from either source goes
  // through CheckUser, so one line can give several problems.
  void CheckPop3Target(int32_t line, const Str& keyword, const Str& value, bool cut) {
    Str rest = value;
    Str word;
    while (NextWord(rest, word)) {
      if (!word.empty() && word[0] == '%') {
        TextList names;
        ReadList(line, keyword, [&] {
          ReadListFile(run_.settings, word.view().substr(1), names, ListFileMode::kText);
        });
        for (const std::string& name : names) CheckUser(line, keyword, name);
      } else {
        // Only the last word can have been touched by the cut. For a cut value "anna bob", anna is
        // checked as an ordinary name and bob as a cut one.
        CheckUser(line, keyword, word.view(), cut && rest.empty());
      }
    }
  }

  // The first word is the block, the rest are addresses. A missing block does not end the check,
  // so the same line can also be reported for lacking addresses or for an unreadable list.
  // Addresses written in the line itself are not examined here.
  void CheckForwardTarget(int32_t line, const Str& keyword, const Str& value) {
    Str rest = value;
    Str block;
    NextWord(rest, block);
    if (!HasBlock(block.view())) RuleProblem(line, keyword, MissingBlock(block.view()));
    if (rest.empty()) {
      RuleProblem(line, keyword, std::string(kForwardWithoutAddresses));
      return;
    }
    Str word;
    while (NextWord(rest, word)) {
      if (word.empty() || word[0] != '%') continue;
      AddressList addresses;
      ReadList(line, keyword, [&] { ReadListFile(run_.settings, word.view().substr(1), addresses); });
    }
  }

  // Only the first word is looked at; whatever follows it plays no part in the check.
  void CheckExecTarget(int32_t line, const Str& keyword, const Str& value) {
    Str rest = value;
    Str program;
    NextWord(rest, program);
    // A bare name is looked for along PATH or by the command interpreter
    // when the message comes; a path must name a program now.
    if (program.view().find_first_of("/\\") == std::string_view::npos) return;
    std::string path = os::NativePath(program.view());
    if (os::IsExecutableFile(path)) return;
    std::string what = "program ";
    what.append(Quoted(path)).append(" is not an executable file");
    RuleProblem(line, keyword, what);
  }

  // action is the one in force at this line, as tracked by CheckLines, since the meaning of a
  // TARGET value depends on it.
  void CheckTarget(int32_t line, const Str& keyword, const Str& value, int action, bool cut) {
    switch (action) {
      case kActionNone:
        RuleProblem(line, keyword, "TARGET before any ACTION of its block does nothing");
        break;
      case kActionPop3:
        CheckPop3Target(line, keyword, value, cut);
        break;
      case kActionForward:
        CheckForwardTarget(line, keyword, value);
        break;
      case kActionExec:
        CheckExecTarget(line, keyword, value);
        break;
      case kActionSendSem:
        break;
      default: {  // the spool actions
        // The whole value is one directory name here, not split into words, so blanks in it are
        // kept.
        std::string directory = os::NativePath(value.view());
        if (os::IsDirectory(directory)) break;
        std::string what = "directory ";
        what.append(Quoted(directory)).append(" does not exist");
        RuleProblem(line, keyword, what);
        break;
      }
    }
  }

  // The number of patterns the value adds (the lines of its list files).
  size_t CheckPatterns(int32_t line, const Str& keyword, const Str& value) {
    // A plain word counts as one pattern and a list file as its number of entries: "*.org
    // %friends" with three entries in friends gives 1 + 3 = 4. What matters to PatternList::Never
    // is whether the sum is zero.
    Str rest = value;
    Str word;
    size_t patterns = 0;
    while (NextWord(rest, word)) {
      if (word.empty() || word[0] != '%') {
        ++patterns;
        continue;
      }
      TextList lines;
      ReadList(line, keyword, [&] {
        ReadListFile(run_.settings, word.view().substr(1), lines, ListFileMode::kText);
      });
      patterns += lines.size();
    }
    return patterns;
  }

  // The FROM or TO patterns of the rules of a block, as the engine keeps
  // them: the first line after a TARGET starts a new list.
  struct PatternList {
    std::string_view keyword;
    bool given = false;    // a line of it since the list began
    bool closed = true;    // a TARGET came since its last line
    bool missing = true;   // no line of it yet in the block
    size_t patterns = 0;

    // Lines add up until a TARGET closes the list; the next line then starts again from zero.
    // After two one-pattern lines the count is 2; a TARGET and then a line naming an empty list
    // file bring it to 0, which Never reports at the following TARGET.
    void Add(size_t count) {
      if (closed) {
        closed = false;
        given = true;
        patterns = 0;
      }
      missing = false;
      patterns += count;
    }
    // What keeps a rule from ever applying; empty when nothing does.
    std::string Never() const {
      if (missing) {
        return "the rule never applies: its block has no " + std::string(keyword) + " before it (" +
               std::string(keyword) + " = * takes every address)";
      }
      if (given && patterns == 0) return "the rule never applies: its " + std::string(keyword) + " list is empty";
      return {};
    }
  };

  // A TARGET whose rule has no FROM or TO pattern to match.
  void CheckRuleApplies(int32_t line, const Str& keyword, PatternList& from, PatternList& to) {
    // With both lists missing, one joint message replaces the two that Never would give.
    if (from.missing && to.missing) {
      RuleProblem(line, keyword,
                  "the rule never applies: its block has no FROM and no TO before it (FROM = * and TO = * "
                  "take every address)");
    } else {
      for (PatternList* list : {&from, &to}) {
        std::string never = list->Never();
        if (!never.empty()) RuleProblem(line, keyword, never);
      }
    }
    // Closing does not clear a list: it goes on serving later TARGETs until a new line of its own
    // keyword comes. After FROM a, TO b, TARGET, FROM c, the next TARGET is judged with FROM c and
    // still TO b.
    from.closed = true;
    to.closed = true;
  }

  // Walks the file with three pieces of state: whether a block has begun, the action in force and
  // the two pattern lists. Malformed lines and unknown keywords are reported even ahead of the
  // first CONFIG, because those tests come before the one on in_block; values are checked only
  // inside a block.
  void CheckLines() {
    RuleFileReader file(routing_file_);
    int keyword = 0;
    Str keyword_text, value;
    bool in_block = false;
    int action = kActionNone;
    PatternList from{"FROM"};
    PatternList to{"TO"};
    for (;;) {
      RuleFileReader::Line status = file.NextLine(keyword, keyword_text, value);
      const int32_t line = file.LineNumber();
      if (status == RuleFileReader::Line::kEnd) break;
      if (status == RuleFileReader::Line::kNoSeparator) {
        RuleProblem(line, keyword_text, std::string(kNoSeparatorProblem));
        continue;
      }
      if (status == RuleFileReader::Line::kEmptyValue) {
        RuleProblem(line, keyword_text, "empty value");
        continue;
      }
      if (keyword == kKeywordUnknown) {
        RuleProblem(line, keyword_text, UnknownKeywordProblem(keyword_text.view()));
        continue;
      }
      if (keyword == kKeywordConfig) {
        // Nothing carries over from one block to the next, so the action and both lists start
        // afresh.
        in_block = true;
        action = kActionNone;
        from = PatternList{"FROM"};
        to = PatternList{"TO"};
        continue;
      }
      if (!in_block) continue;  // never acted on
      // A refused value goes no further, so the switch below sees only values that ValueProblem
      // let pass.
      std::string problem = ValueProblem(keyword, value.view());
      if (!problem.empty()) {
        RuleProblem(line, keyword_text, problem);
        continue;
      }
      switch (keyword) {
        case kKeywordAction:
          action = LookupAction(UpperCase(value.view()));
          break;
        case kKeywordFrom:
        case kKeywordTo:
          (keyword == kKeywordFrom ? from : to).Add(CheckPatterns(line, keyword_text, value));
          break;
        case kKeywordAlias:
          if (value[0] == '%') {
            // The groups are read only to find out whether the file can be read, and are then
            // dropped.
            AliasGroups groups;
            ReadList(line, keyword_text, [&] { ReadListFile(run_.settings, value.view().substr(1), groups); });
          }
          break;
        case kKeywordTarget:
          CheckTarget(line, keyword_text, value, action, file.ValueCut());
          // Runs even when CheckTarget found a problem, because it also closes the two lists;
          // without it the patterns of the next rule would be added to those of this one.
          CheckRuleApplies(line, keyword_text, from, to);
          break;
        default:
          break;
      }
    }
  }

  // The order matters: routing_file_ is used by the reader and by the messages, and CheckLines
  // looks blocks up in the table that CollectBlocks fills.
  void CheckRoutingFile() {
    routing_file_ = RoutingFileName(run_.settings);
    if (!CollectBlocks()) return;
    try {
      CheckLines();
    } catch (const FatalExit& exit) {  // a read error in the middle of the file
      problems_.push_back({routing_file_, 0, "", exit.reason});
    }
    const Str& errcfg = run_.settings.errcfg;
    if (!errcfg.empty() && !HasBlock(errcfg.view())) MainProblem("ERRCFG", MissingBlock(errcfg.view()));
  }

  // ------------------------------------------------------------ the report

  // The main configuration's problems first, then the routing file's, each
  // in the order of their lines.
  int Report() {
    std::stable_sort(problems_.begin(), problems_.end(), [&](const ConfigProblem& a, const ConfigProblem& b) {
      bool a_main = a.file == run_.settings.cfgname;
      bool b_main = b.file == run_.settings.cfgname;
      if (a_main != b_main) return a_main;
      return a.line < b.line;
    });
    std::string out;
    for (const ConfigProblem& problem : problems_) out.append(ProblemText(problem)).append("\n");
    if (problems_.empty()) {
      out.append(run_.settings.cfgname).append(", ").append(routing_file_).append(": no problems found\n");
    }
    os::WriteStandardOutput(out);
    if (problems_.empty()) return kCheckClean;
    // The summary goes to standard error, so a redirected list holds nothing but problems.
    std::string line = "postvane: the configuration has problems, listed on standard output\n";
    os::WriteStandardError(line);
    return kCheckProblems;
  }

  // Held by reference and handed to LoadMainConfig, so the Run must outlive the Checker.
  Run& run_;
  std::vector<ConfigProblem> problems_;
  // The line of each key of the main configuration, taken over from the load and read through
  // KeyLine.
  std::map<std::string, int32_t, std::less<>> key_lines_;
  std::string routing_file_;
  std::map<std::string, int32_t> blocks_;  // upper-cased name -> line
  // The first spelling of each block name, in file order, kept for the suggestions of
  // MissingBlock.
  std::vector<std::string> block_names_;
};

}  // namespace

// Each call builds its own Checker, so no problems or block names are left over from an earlier
// check.
int CheckConfiguration(Run& run) { return Checker(run).CheckAll(); }

}  // namespace pv
