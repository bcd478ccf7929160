#include "generation/failed_message.h"

#include <string>

#include "frame/fatal.h"
#include "frame/text.h"
#include "message/line_file.h"

namespace pv {
namespace {

constexpr std::string_view kTrailer = " * Postvane/2 Version 0.5.9a\r\n";
constexpr std::string_view kRuler = "------------------------\r\n";

// Writes bytes whose error, if any, stays pending for the next check.
void Put(os::File& file, std::string_view bytes) { file.Write(bytes); }

// Writes bytes and reports any error since the last check at `where`.
void PutChecked(os::File& file, std::string_view bytes, std::string_view where) {
  file.Write(bytes);
  CheckFileError(where, file.TakeError());
}

class MessageReader {
 public:
  explicit MessageReader(std::string_view name) : name_(name) {
    os::ErrorCode e = in_.Open(name, LineFile::kReaderMode);
    if (e != 0) CheckFileError("Cannot open file (8) " + name_, e);
  }

  LineFile& in() { return in_; }

  void ReadLine(std::string& line) { Check(in_.ReadLine(line)); }
  void Check(os::ErrorCode e) {
    if (e != 0) CheckFileError("Reading file " + name_ + " error", e);
  }

 private:
  std::string name_;
  LineFile in_;
};

void WriteLeadIn(const Settings& settings, os::File& file, const FailedMessageSection& section) {
  if (settings.usemime) {
    std::string bytes = section.mode == kReportHeader
                            ? "\r\nSee original message header in next part..\r\n\r\n"
                            : "\r\nSee original message in next part..\r\n\r\n";
    bytes += kTrailer;
    bytes += "\r\n--";
    bytes += section.boundary;
    bytes += "\r\nContent-Type: message/rfc822\r\n\r\n";
    Put(file, bytes);
  } else {
    std::string bytes = section.mode == kReportHeader ? "\r\nOriginal message header:\r\n"
                                                      : "\r\nOriginal message:\r\n";
    bytes += kRuler;
    Put(file, bytes);
  }
}

void WriteClosing(const Settings& settings, os::File& file, const FailedMessageSection& section) {
  if (settings.usemime) {
    std::string bytes = "\r\n--";
    bytes += section.boundary;
    bytes += "--\r\n";
    Put(file, bytes);
  } else {
    std::string bytes(kRuler);
    bytes += "\r\n";
    bytes += kTrailer;
    Put(file, bytes);
  }
  // The closing has no check of its own; one taken here, at the location of
  // the copy it ends, keeps a report that lost its last bytes from counting
  // as written.
  CheckFileError(section.mode == kReportHeader ? "#18" : "#20", file.TakeError());
}

// The rest of the message after its header: the bytes already buffered, then
// raw blocks until a read returns nothing.
void CopyBody(MessageReader& reader, os::File& file) {
  LineFile& in = reader.in();
  PutChecked(file, std::string_view(in.PendingData(), in.PendingCount()), "#19");
  for (;;) {
    size_t length = 0;
    reader.Check(in.ReadBlock(LineFile::kBufferSize, length));
    if (length == 0) return;
    PutChecked(file, std::string_view(in.buffer(), length), "#20");
  }
}

}  // namespace

void WriteFailedMessageSection(const Settings& settings, os::File& file,
                               const FailedMessageSection& section) {
  const bool decorated = section.mode != kReportFile;
  MessageReader reader(section.message_file);

  std::string line;
  reader.ReadLine(line);
  if (UpperCase(line) == "RMAIL.EXE") {
    for (int i = 0; i < settings.rmail_envelope_lines; ++i) reader.ReadLine(line);
  }
  // A leading envelope "From " line (a mail server's pipe puts one in
  // front) is no header line: the attached copy begins with the header.
  if (decorated && section.has_from_line && line.compare(0, 5, "From ") == 0 && !reader.in().AtEnd()) {
    reader.ReadLine(line);
  } else if (section.has_from_line && decorated) {
    line.insert(0, 1, '>');
  }

  if (decorated) WriteLeadIn(settings, file, section);
  line += "\r\n";
  PutChecked(file, line, "#17");

  while (!reader.in().AtEnd()) {
    reader.ReadLine(line);
    if (section.mode == kReportHeader && line.empty()) break;
    bool ends_header = line.empty();
    line += "\r\n";
    PutChecked(file, line, "#18");
    if (ends_header) break;
  }

  if (section.mode != kReportHeader) CopyBody(reader, file);
  reader.in().Close();

  if (decorated) WriteClosing(settings, file, section);
}

}  // namespace pv
