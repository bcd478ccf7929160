#include "routing/rule_file.h"

#include "frame/fatal.h"

namespace pv {

namespace {

// The keywords (1 to 10) and the action names (11 to 20, action code =
// position - 10), as one vocabulary.
constexpr std::string_view kVocabulary[] = {
    "CONFIG", "FROM",   "TO",     "ACTION",  "TARGET",  "STOP",    "MASQUERADE",
    "ALIAS",  "XLAT",   "SIZE",   "POP3",    "EXEC",    "SPOOL",   "SPOOL1",
    "SPOOL2", "SPOOL3", "SENDSEM", "FORWARD", "SPOOL4", "WSPOOL",
};

int Lookup(std::string_view upper, int first, int last) {
  for (int i = first; i <= last; ++i) {
    if (kVocabulary[i - 1] == upper) return i;
  }
  return 0;
}

}  // namespace

int LookupKeyword(std::string_view upper) { return Lookup(upper, 1, 10); }

int LookupAction(std::string_view upper) {
  int position = Lookup(upper, 11, 20);
  return position == 0 ? 0 : position - 10;
}

bool ParseSizeLimit(std::string_view value, int32_t& limit) {
  std::string upper = UpperCase(value);
  if (upper == "*") {
    limit = 0;
    return true;
  }
  if (upper.empty()) return false;
  char last = upper.back();
  int32_t number = 0;
  if (last >= '0' && last <= '9') {
    if (!StrToLong(upper, number)) return false;
    limit = number;
    return true;
  }
  int64_t factor = last == 'K' ? 1024 : last == 'M' ? 1048576 : 0;
  if (factor == 0) return false;
  if (!StrToLong(std::string_view(upper).substr(0, upper.size() - 1), number)) return false;
  // The limit is held in 32 bits, as it always was.
  limit = static_cast<int32_t>(static_cast<uint32_t>(static_cast<int64_t>(number) * factor));
  return true;
}

const std::string& RoutingFileName(Settings& settings) {
  if (settings.configfile.empty()) settings.configfile = settings.home_dir + "POSTVAN2.CFG";
  return settings.configfile;
}

void RuleFileError(std::string_view file, int32_t line) {
  FatalError("Config file " + std::string(file) + " - error in line " + IntToStr(line).str());
}

RuleFileReader::RuleFileReader(std::string name) : name_(std::move(name)) {
  reader_ = LineReader::Open(name_);
  CheckFileError("Error opening config file " + name_, reader_->TakeStatus());
  reader_->SetOptions(LineReader::kCollapseBlanks | LineReader::kTrimBlanks);
}

bool RuleFileReader::Next(int& keyword, Str& keyword_text, Str& value) {
  uint32_t status = reader_->ReadKeyValue(keyword_text, value);
  reader_->TakeStatus();
  if (status == LineReader::kEndOfFile) return false;
  if (status == LineReader::kNoSeparator) Error();
  CheckFileError("Reading file " + name_ + " error", status);
  if (value.empty()) Error();
  keyword = LookupKeyword(keyword_text);
  return true;
}

}  // namespace pv
