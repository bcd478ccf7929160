#include "generation/working_copy.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "message/date_lines.h"
#include "message/held_message.h"
#include "message/header_fields.h"
#include "message/line_file.h"

namespace pv {
namespace {

// An address field line is broken before an address that would carry it past
// this many characters; continuation lines begin with seven blanks.
constexpr size_t kFoldWidth = 79;
constexpr std::string_view kContinuation = "       ";

// Deletes a new temporary file unless its writing was finished, so that a
// fatal error does not leave a half-written copy behind in SPOOLDIR.
class UnfinishedFile {
 public:
  explicit UnfinishedFile(const std::string& path) : path_(path) {}
  ~UnfinishedFile() {
    if (!finished_) os::DeleteFile(path_);
  }
  UnfinishedFile(const UnfinishedFile&) = delete;
  UnfinishedFile& operator=(const UnfinishedFile&) = delete;
  void Finished() { finished_ = true; }

 private:
  const std::string& path_;
  bool finished_ = false;
};

void CheckOpen(os::ErrorCode code, std::string_view report, std::string_view name) {
  if (code == 0) return;
  std::string location(report);
  location.append(name);
  FileErrorExit(location, code);
}

// The output side of a copy: every byte written goes through here, is
// translated when a table is chosen and counted. The header goes into a file
// or, for a copy held in memory, into a string.
class CopyWriter {
 public:
  CopyWriter(LineFile& out, uint8_t table) : out_(&out), table_(table) {}
  CopyWriter(std::string& head, uint8_t table) : head_(&head), table_(table) {}

  int64_t size() const { return size_; }

  // A composed line: translated, ended with CR LF, written to the buffer.
  void WriteHeaderLine(const Str& line) {
    char bytes[Str::kCapacity + 2];
    size_t n = line.size();
    std::memcpy(bytes, line.data(), n);
    Translate(bytes, n);
    bytes[n] = '\r';
    bytes[n + 1] = '\n';
    Put("#02", std::string_view(bytes, n + 2));
  }

  // The field name in `line`, followed by the addresses, folded.
  void WriteAddressField(Str line, const AddressList& addresses) {
    bool first_on_line = true;
    size_t remaining = addresses.size();
    for (const AddressEntry& entry : addresses) {
      --remaining;
      Str item = AddressItem(entry, remaining != 0);
      if (line.size() + item.size() > kFoldWidth) {
        // An item too long for any line stays on the line it would start.
        if (first_on_line) {
          line += item;
          item.clear();
        }
        WriteHeaderLine(line);
        first_on_line = true;
        line = kContinuation;
      }
      line += item;
      if (!item.empty()) first_on_line = false;
    }
    // Seven blanks left over after a break are not a line of their own.
    if (line.empty() || line.back() != ' ') WriteHeaderLine(line);
  }

  // A header line copied from the message, whole whatever its length.
  void WriteCopiedLine(std::string& line) {
    Translate(line.data(), line.size());
    line += "\r\n";
    Put("#06", line);
  }

  // Whether a header held in memory has grown past what a header may hold
  // there (kHeldHeadLimit): the copy then goes into a file after all.
  bool Overflowing() const { return head_ != nullptr && head_->size() > kHeldHeadLimit; }

  void Flush(std::string_view where) { CheckFileError(where, out_->Flush()); }

  // Raw bytes, translated in place and written past the buffer.
  void WriteRaw(char* bytes, size_t length, std::string_view where) {
    Translate(bytes, length);
    size_ += static_cast<int64_t>(length);
    CheckFileError(where, out_->WriteBlock(bytes, length));
  }

 private:
  // " " + the address as it was written (angle brackets, display text) + ","
  // when another address follows.
  static Str AddressItem(const AddressEntry& entry, bool more) {
    Str address;
    if (entry.form & kFormAngle) {
      address = "<";
      address += entry.address;
      address += '>';
    } else {
      address = entry.address;
    }
    Str item = " ";
    if (!(entry.form & kFormDisplay)) {
      item += address;
    } else if (entry.form & kFormDisplayAfter) {
      item += address;
      item += ' ';
      item += entry.display;
    } else {
      item += entry.display;
      item += ' ';
      item += address;
    }
    if (more) item += ',';
    return item;
  }

  void Translate(char* bytes, size_t length) const {
    if (table_ != kNoTable) TranslateBytes(table_, bytes, length);
  }

  void Put(std::string_view where, std::string_view text) {
    if (head_ != nullptr) {
      head_->append(text);
    } else {
      CheckFileError(where, out_->WriteText(text));
    }
    size_ += static_cast<int64_t>(text.size());
  }

 public:
  // The rest of the input file after what was read from it, translated when
  // a table is chosen (LineFile::AppendTo).
  void AppendRest(LineFile& in, std::string_view where) {
    uint64_t copied = 0;
    CheckFileError(where, in.AppendTo(out_->file(), static_cast<uint64_t>(size_), table_, copied));
    size_ += static_cast<int64_t>(copied);
  }

 private:
  LineFile* out_ = nullptr;
  std::string* head_ = nullptr;
  uint8_t table_;
  int64_t size_ = 0;
};

// The rest of the input after what was read line by line: first the bytes
// already buffered, then raw blocks until the end of the file. A read error is
// reported at the location of the block it would have filled.
void CopyRemainingBytes(LineFile& in, CopyWriter& writer, std::string_view pendingWhere,
                        std::string_view blockWhere) {
  writer.WriteRaw(in.PendingData(), in.PendingCount(), pendingWhere);
  writer.AppendRest(in, blockWhere);
}

void WriteBuiltHeader(CopyWriter& writer, const WorkingCopySource& source,
                      const Translation& translation) {
  static const AddressList kNoAddresses;
  writer.WriteHeaderLine(source.date != nullptr ? DateHeaderLine(*source.date) : DateHeaderLine());
  writer.WriteAddressField(WrittenFieldName(kFieldFrom),
                           source.senders != nullptr ? *source.senders : kNoAddresses);
  writer.WriteAddressField(WrittenFieldName(kFieldTo),
                           source.recipients != nullptr ? *source.recipients : kNoAddresses);
  if (!source.subject.empty()) {
    Str line = WrittenFieldName(kFieldSubject);
    line += ' ';
    line += source.subject;
    writer.WriteHeaderLine(line);
  }
  if (translation.table != kNoTable) {
    writer.WriteHeaderLine("MIME-Version: 1.0");
    Str line = "Content-Type: text/plain; charset=";
    line += CharsetLabel(translation.target);
    writer.WriteHeaderLine(line);
    writer.WriteHeaderLine("Content-Transfer-Encoding: 8bit");
  }
  writer.WriteHeaderLine(Str());
}

// A field of the message that the rewrite replaces.
struct ChangedField {
  int32_t start_line = 0;
  int32_t line_count = 0;
  int index = 0;
};

using ChangedFields = std::array<ChangedField, kFieldCount + 1>;

// True when the Content-Type field has no charset parameter but is to be
// labelled with one: the label is then appended to that field.
bool LabelsFieldWithoutCharset(const AnalysedHeader& header) {
  const HeaderField& field = header[kFieldContentType];
  return field.changed && field.start_line == 0 && header.content_type_start_line != 0;
}

// The changed fields present in the message, by increasing start line.
size_t CollectChangedFields(const AnalysedHeader& header, ChangedFields& fields) {
  size_t count = 0;
  for (int index = 1; index <= kFieldCount; ++index) {
    const HeaderField& field = header[index];
    if (field.start_line != 0 && field.changed) {
      fields[count++] = ChangedField{field.start_line, field.line_count, index};
    }
  }
  if (LabelsFieldWithoutCharset(header)) {
    fields[count++] = ChangedField{header.content_type_start_line,
                                   header.content_type_line_count, kFieldContentType};
  }
  std::sort(fields.begin(), fields.begin() + static_cast<std::ptrdiff_t>(count),
            [](const ChangedField& a, const ChangedField& b) { return a.start_line < b.start_line; });
  return count;
}

// The Content-Type field as one line with the target charset's label: in
// place of the old charset value, or appended when the field had none.
Str RelabelledContentType(const AnalysedHeader& header, Charset target) {
  Str line = WrittenFieldName(kFieldContentType);
  line += ' ';
  std::string_view value = header.content_type.view();
  if (header[kFieldContentType].start_line == 0) {
    // A value that already ends in ";" does not get a second one.
    value = TrimRightView(value);
    if (!value.empty() && value.back() == ';') value.remove_suffix(1);
    line += TrimRightView(value);
    line += "; charset=";
    line += CharsetLabel(target);
    return line;
  }
  size_t head = header.charset_start > 0 ? static_cast<size_t>(header.charset_start - 1) : 0;
  line += value.substr(0, std::min(head, value.size()));
  line += CharsetLabel(target);
  if (header.charset_end >= 1 && static_cast<size_t>(header.charset_end) <= value.size()) {
    line += value.substr(static_cast<size_t>(header.charset_end - 1));
  }
  return line;
}

// Copies the header line by line up to and including its empty line, writing
// the changed fields regenerated in place of their old lines.
// Returns false when a header held in memory overflowed (the copy is then
// made again into a file).
bool RewriteHeader(LineFile& in, CopyWriter& writer, const AnalysedHeader& header,
                   Charset target, int32_t& lineCounter) {
  ChangedFields fields;
  size_t count = CollectChangedFields(header, fields);
  size_t next = 0;
  std::string line;
  for (;;) {
    CheckFileError("#04", in.ReadLine(line));
    ++lineCounter;
    while (next < count && fields[next].start_line < lineCounter) ++next;
    if (next < count && fields[next].start_line == lineCounter) {
      const ChangedField& field = fields[next++];
      for (int32_t i = 1; i < field.line_count; ++i) {
        CheckFileError("#05", in.ReadLine(line));
        ++lineCounter;
      }
      if (field.index == kFieldContentType) {
        writer.WriteHeaderLine(RelabelledContentType(header, target));
      } else {
        writer.WriteAddressField(WrittenFieldName(field.index), header[field.index].addresses);
      }
      continue;
    }
    if (line.empty()) {
      const HeaderField& contentType = header[kFieldContentType];
      if (contentType.changed && contentType.start_line == 0 &&
          header.content_type_start_line == 0) {
        Str added = "Content-Type: text/plain; charset=";
        added += CharsetLabel(target);
        writer.WriteHeaderLine(added);
      }
      writer.WriteHeaderLine(Str());
      return true;
    }
    writer.WriteCopiedLine(line);
    if (writer.Overflowing()) return false;
  }
}

// Creates a new temporary file in SPOOLDIR and hands its opening to `out`,
// so the file is written through the opening that created it.
std::string CreateSpoolFile(Run& run, LineFile& out) {
  os::File created;
  std::string path =
      OpenUniqueFile(run, created, run.settings.spooldir, "", os::CreateMode::kPrivate);
  out.Adopt(std::move(created));
  return path;
}

// Leaves out an RMAIL envelope and writes the header of the copy: composed
// for built mail, rewritten when fields changed, nothing otherwise (the
// header then goes with the body). `in` is left at the first byte of the
// body. False when a header held in memory overflowed.
bool WriteHead(Run& run, LineFile& in, CopyWriter& writer, const WorkingCopySource& source,
               const Translation& translation) {
  const AnalysedHeader* header = source.header;
  int32_t lineCounter = 0;
  if (header != nullptr && header->rmail_first_line) {
    Str dropped;
    for (int i = 0; i < run.settings.rmail_envelope_lines; ++i) {
      CheckFileError("#03", in.ReadLine(dropped));
      ++lineCounter;
    }
  }
  if (source.build_mode) {
    WriteBuiltHeader(writer, source, translation);
  } else if (source.header_changed && header != nullptr) {
    return RewriteHeader(in, writer, *header, translation.target, lineCounter);
  }
  return true;
}

// The copy written into a new temporary file in SPOOLDIR.
std::string WriteCopyFile(Run& run, const WorkingCopySource& source, const Translation& translation,
                          int64_t& size) {
  LineFile out;
  std::string path = CreateSpoolFile(run, out);
  UnfinishedFile unfinished(path);
  LineFile in;
  CheckOpen(in.Open(source.message_file, LineFile::kReaderMode), "Cannot open file (4) ", source.message_file);
  size = 0;
  CopyWriter writer(out, translation.table);
  WriteHead(run, in, writer, source, translation);
  writer.Flush("#07");
  CopyRemainingBytes(in, writer, "#08", "#09");
  in.Close();
  out.Close();
  size = writer.size();
  unfinished.Finished();
  return path;
}

}  // namespace

WorkingCopy::WorkingCopy(WorkingCopy&& other) noexcept
    : path_(std::move(other.path_)), held_(std::move(other.held_)) {
  other.path_.clear();
}

WorkingCopy& WorkingCopy::operator=(WorkingCopy&& other) noexcept {
  if (this != &other) {
    Erase();
    path_ = std::move(other.path_);
    held_ = std::move(other.held_);
    other.path_.clear();
  }
  return *this;
}

WorkingCopy::~WorkingCopy() { Erase(); }

void WorkingCopy::Erase() {
  if (held_ != nullptr) {
    // Nothing of it is on the disk: the name may be another process's file.
    held_.reset();
    path_.clear();
  }
  EraseFile(path_);
}

const std::string& WorkingCopy::OnDisk(Run& run) {
  if (held_ == nullptr) return path_;
  os::File file;
  if (file.Open(path_, os::kAccessReadWrite | os::kShareDenyReadWrite | os::kExactName,
                os::OpenAction::kCreateNew, os::CreateMode::kPrivate) == os::kNoError) {
    os::RemoveOnTermination(path_);
    std::string name = path_;
    WriteOut(file, name);
  } else {
    // The name was taken meanwhile: the copy goes under a fresh one.
    file.TakeError();
    std::string fresh =
        OpenUniqueFile(run, file, run.settings.spooldir, "", os::CreateMode::kPrivate);
    WriteOut(file, fresh);
  }
  return path_;
}

void WorkingCopy::WriteOut(os::File& file, const std::string& name) {
  UnfinishedFile unfinished(name);
  LineFile in;
  CheckOpen(in.Open(path_, LineFile::kReaderMode), "Cannot open file (4) ", held_->source());
  uint64_t copied = 0;
  CheckFileError("#09", in.AppendTo(file, 0, kNoTable, copied));
  in.Close();
  CheckFileError("#09", file.Close());
  unfinished.Finished();
  held_.reset();
  path_ = name;
}

WorkingCopy BuildWorkingCopy(Run& run, const WorkingCopySource& source,
                             const Translation& translation, int64_t& size) {
  // SPOOLDIR is where the copy goes when something outside this process
  // must read it: it must be there from the start.
  const std::string& spooldir = run.settings.spooldir;
  if (!os::IsDirectory(spooldir)) FatalError("Invalid path: " + spooldir);
  LineFile in;
  CheckOpen(in.Open(source.message_file, LineFile::kReaderMode), "Cannot open file (4) ", source.message_file);
  std::string head;
  CopyWriter writer(head, translation.table);
  WorkingCopy copy;
  if (!WriteHead(run, in, writer, source, translation)) {
    // A header too large to hold in memory: the copy goes into a file.
    in.Close();
    copy.path_ = WriteCopyFile(run, source, translation, size);
    return copy;
  }
  // The body is the rest of the message, read from there when the copy is.
  const uint64_t from = in.RawOffset() - in.PendingCount();
  const uint64_t to = in.SizeAtOpen();
  in.Close();
  size = static_cast<int64_t>(head.size() + (to > from ? to - from : 0));
  for (int candidate = 0; candidate < kUniqueFileCandidates; ++candidate) {
    copy.path_ = spooldir + std::string(IntToStr(static_cast<int32_t>(run.random.Below(100000000))).view());
    if (HeldMessage::Find(copy.path_) == nullptr) break;
  }
  copy.held_ = std::make_unique<HeldMessage>();
  copy.held_->HoldCopy(copy.path_, std::move(head), std::string(source.message_file), from, to,
                       translation.table);
  return copy;
}

bool CopyChangesMessage(const WorkingCopySource& source, const Translation& translation) {
  if (source.build_mode || translation.table != kNoTable) return true;
  if (source.header == nullptr) return false;
  return source.header_changed || source.header->rmail_first_line;
}

int64_t UnchangedMessageSize(Run& run, std::string_view message_file) {
  const std::string& spooldir = run.settings.spooldir;
  if (!os::IsDirectory(spooldir)) FatalError("Invalid path: " + spooldir);
  LineFile in;
  CheckOpen(in.Open(message_file, LineFile::kReaderMode), "Cannot open file (4) ", message_file);
  uint64_t size = 0;
  CheckFileError("#09", in.QuerySize(size));
  in.Close();
  return static_cast<int64_t>(size);
}

std::string WriteBodyOnlyCopy(Run& run, std::string_view workingCopyFile) {
  LineFile out;
  std::string path = CreateSpoolFile(run, out);
  UnfinishedFile unfinished(path);
  LineFile in;
  CheckOpen(in.Open(workingCopyFile, LineFile::kReaderMode), "Cannot open file (6) ", workingCopyFile);

  Str line;
  while (!in.AtEnd()) {
    CheckFileError("#10", in.ReadLine(line));
    if (line.empty()) break;
  }
  CopyWriter writer(out, kNoTable);
  CopyRemainingBytes(in, writer, "#11", "#12");
  in.Close();
  out.Close();
  unfinished.Finished();
  return path;
}

}  // namespace pv
