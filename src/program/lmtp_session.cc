#include "program/lmtp_session.h"

#include <string>
#include <vector>

#include "delivery/unique_file.h"
#include "frame/fatal.h"
#include "message/date_lines.h"
#include "platform/os.h"
#include "program/client_reader.h"
#include "program/exit_codes.h"
#include "program/lmtp_command.h"
#include "program/lmtp_replies.h"
#include "program/recipient_run.h"
#include "program/sweep.h"
#include "routing/recipient_probe.h"
#include "routing/rule_file.h"
#include "routing/stdin_capture.h"
#include "settings/main_config.h"

namespace pv {

namespace {

// The replies, held back while the client's pipelined commands are still
// in the buffer and sent before the next wait for the client.
class Replies {
 public:
  void Add(const std::string& reply) { pending_ += reply; }
  void Flush() {
    if (pending_.empty()) return;
    if (!gone_ && os::WriteToClient(pending_) != 0) gone_ = true;
    pending_.clear();
  }
  bool gone() const { return gone_; }

 private:
  std::string pending_;
  bool gone_ = false;
};

// What the client has said of the message it is handing over.
struct Transaction {
  bool open = false;  // MAIL FROM was accepted
  std::string sender;
  std::vector<std::string> recipients;
};

enum class DataEnd { kComplete, kTooBig, kClosed, kTimeout, kWriteFailed };

// The main configuration as the front door uses it: the runs follow the
// mail server's conventions, since every outcome reaches it as a reply.
void LoadSettings(Run& run) {
  run.settings = Settings();
  run.routing_files.reset();  // read again with the settings that name them
  run.settings.home_dir = os::ExecutableDirectory();
  LoadMainConfig(run);
  run.settings.exitcodes = ExitConvention::kSysexits;
}

// A file the settings or the rules were read from, as it was then: its
// path resolved once (looked up again only while it is missing) and its
// stamp, one look per transaction.
struct ReadFile {
  std::string path;
  os::FileStamp stamp;

  static ReadFile Of(std::string_view name) {
    ReadFile file{os::ResolvePath(name), {}};
    os::StampOfResolvedFile(file.path, &file.stamp);
    return file;
  }
  bool Changed(std::string_view name) const {
    os::FileStamp now;
    if (os::StampOfResolvedFile(path, &now) != 0) return Of(name).stamp != stamp;
    return now != stamp;
  }
};

// The files the settings and the rules were read from.
struct ReadFiles {
  ReadFile main_config;
  ReadFile routing_file;
};

ReadFiles StampsOf(Run& run) {
  return {ReadFile::Of(run.settings.cfgname), ReadFile::Of(RoutingFileName(run.settings))};
}

// Reads the main configuration again when its file changed since it was
// read, and the routing file when that changed; what is wrong with the main
// configuration when it cannot be read (then the next transaction tries
// again), else empty.
std::string RefreshSettings(Run& run, ReadFiles& read) {
  if (read.main_config.Changed(run.settings.cfgname)) {
    try {
      LoadSettings(run);
    } catch (const FatalExit& exit) {
      run.log.UseDefaultIfEmpty();
      run.log.Write(exit.log_text);
      return exit.reason.empty() ? std::string("the main configuration cannot be read") : exit.reason;
    }
  } else if (read.routing_file.Changed(RoutingFileName(run.settings))) {
    run.routing_files.reset();
  } else {
    return {};
  }
  read = StampsOf(run);
  return {};
}

// The envelope line a mail server puts before the message it hands over on
// standard input: blanks and control bytes of the sender become "_".
std::string EnvelopeLine(std::string_view sender) {
  std::string line = "From ";
  if (sender.empty()) sender = "MAILER-DAEMON";
  for (char c : sender) line += static_cast<unsigned char>(c) <= 32 || c == 127 ? '_' : c;
  line += ' ';
  line.append(AsctimeDate(os::LocalDateTime()).view());
  line += '\n';
  return line;
}

// Receives the message after DATA's 354, up to the line ".": the transfer's
// dots removed, CR LF made LF. A message of up to kHeldCaptureLimit bytes is
// kept in memory; a larger one goes, as it comes, into a private unique file
// in SPOOLDIR. Past the size limit the rest is read and dropped.
class DataReceiver {
 public:
  DataReceiver(Run& run, int64_t limit) : run_(run), limit_(limit) { buffer_.reserve(kFirstRoom); }
  ~DataReceiver() { Discard(); }

  DataEnd Receive(ClientReader& reader) {
    bool line_start = true;
    bool held_cr = false;  // a CR at the end of a piece, which may begin a CR LF
    for (;;) {
      std::string_view block;
      ClientReader::Status status = reader.NextLines(&block);
      if (status == ClientReader::Status::kInterrupted) continue;  // the message is finished first
      if (status == ClientReader::Status::kTimeout) return DataEnd::kTimeout;
      if (status != ClientReader::Status::kPiece) return DataEnd::kClosed;
      // The block holds whole lines, or one piece of a line longer than the
      // reader's buffer; each is taken as it comes.
      while (!block.empty()) {
        const size_t lf = block.find('\n');
        std::string_view piece = block.substr(0, lf == std::string_view::npos ? block.size() : lf + 1);
        block.remove_prefix(piece.size());
        const bool ends_line = piece.back() == '\n';
        if (line_start && piece.front() == '.') {
          if (piece == ".\r\n" || piece == ".\n") {
            // What follows the message is the client's next command.
            reader.GiveBack(block.size());
            if (held_cr) Store("\r");
            if (received_ > limit_) return DataEnd::kTooBig;
            return Finish() ? DataEnd::kComplete : DataEnd::kWriteFailed;
          }
          piece.remove_prefix(1);
        }
        received_ += static_cast<int64_t>(piece.size());
        if (held_cr) {
          if (piece.empty() || piece.front() != '\n') Store("\r");
          held_cr = false;
        }
        if (ends_line) {
          piece.remove_suffix(1);
          if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
          StoreLine(piece);
        } else {
          if (!piece.empty() && piece.back() == '\r') {
            piece.remove_suffix(1);
            held_cr = true;
          }
          Store(piece);
        }
        line_start = ends_line;
      }
    }
  }

  // A line of the message without its line end, then LF.
  void StoreLine(std::string_view line) {
    if (received_ > limit_ || failed_) return;
    buffer_.append(line);
    buffer_ += '\n';
    Stored();
  }

  void Store(std::string_view bytes) {
    if (received_ > limit_ || failed_) return;
    buffer_.append(bytes);
    Stored();
  }

  // The file that holds the message; empty when it is held in memory.
  const std::string& file_name() const { return file_name_; }
  std::string TakeBytes() { return std::move(buffer_); }
  // Removes the file, if the message went into one.
  void Discard() {
    if (file_.IsOpen()) file_.Close();
    if (!file_name_.empty()) os::DeleteFile(file_name_);
    file_name_.clear();
  }

 private:
  // Moves what was stored into the file once it is that big.
  void Stored() {
    if (file_name_.empty()) {
      if (buffer_.size() > kHeldCaptureLimit) Spill();
    } else if (buffer_.size() >= ClientReader::kBufferSize) {
      Drain();
    }
  }

  void Spill() {
    try {
      file_name_ = OpenUniqueFile(run_, file_, run_.settings.spooldir, "", os::CreateMode::kPrivate);
    } catch (const FatalExit& exit) {
      run_.log.UseDefaultIfEmpty();
      run_.log.Write(exit.log_text);
      failed_ = true;
      return;
    }
    Drain();
  }

  void Drain() {
    if (!buffer_.empty() && file_.Write(buffer_) != 0) failed_ = true;
    buffer_.clear();
  }

  // The whole message stored: in memory, or written and closed.
  bool Finish() {
    if (failed_) return false;
    if (file_name_.empty()) return true;
    Drain();
    const os::ErrorCode close_error = file_.Close();
    return !failed_ && close_error == 0 && file_.TakeError() == 0;
  }

  // Room for a usual message from the start, so that it is not copied
  // over and over as it grows.
  static constexpr size_t kFirstRoom = 16 * 1024;

  Run& run_;
  int64_t limit_;
  int64_t received_ = 0;
  bool failed_ = false;
  std::string buffer_;
  std::string file_name_;
  os::File file_;
};

std::string Bracketed(std::string_view address) {
  std::string text(1, '<');
  text.append(address);
  text += '>';
  return text;
}

class Session {
 public:
  explicit Session(Run& run)
      : run_(run),
        reader_(static_cast<uint32_t>(run.settings.lmtptimeout) * 1000u, [this] { replies_.Flush(); }) {}

  void Serve() {
    read_ = StampsOf(run_);
    replies_.Add(ReplyLine(220, "", host_ + " LMTP postvane ready"));
    while (Step()) {
      if (replies_.gone()) break;
    }
    replies_.Flush();
  }

 private:
  // One command and its reply; false once the connection is to end.
  bool Step() {
    if (os::TerminationRequested()) return Close(421, "4.3.2", "Shutting down");
    std::string_view piece;
    ClientReader::Status status = reader_.Next(kLmtpCommandLimit, &piece);
    if (status == ClientReader::Status::kTimeout) return Close(421, "4.4.2", "Idle for too long, closing");
    if (status == ClientReader::Status::kInterrupted) return Close(421, "4.3.2", "Shutting down");
    if (status != ClientReader::Status::kPiece) return false;
    if (piece.back() != '\n') {
      // The rest of the line is read and dropped, piece by piece.
      while (piece.back() != '\n') {
        status = reader_.Next(kLmtpCommandLimit, &piece);
        if (status == ClientReader::Status::kTimeout) return Close(421, "4.4.2", "Idle for too long, closing");
        if (status != ClientReader::Status::kPiece && status != ClientReader::Status::kInterrupted) return false;
        if (status == ClientReader::Status::kInterrupted) piece = " ";
      }
      return Refuse(500, "5.5.2", "Line too long");
    }
    piece.remove_suffix(1);
    if (!piece.empty() && piece.back() == '\r') piece.remove_suffix(1);
    if (++commands_ > kLmtpCommandsBetweenMessages) return Close(421, "4.7.0", "Too many commands, closing");
    const LmtpCommand command = ParseLmtpCommand(piece);
    if (command.error_code != 0) return Refuse(command.error_code, command.error_status, command.error_text);
    switch (command.verb) {
      case LmtpVerb::kLhlo:
        transaction_ = Transaction();
        greeted_ = true;
        replies_.Add(ReplyLines(250, {host_, "PIPELINING", "ENHANCEDSTATUSCODES", "8BITMIME",
                                      "SIZE " + std::to_string(run_.settings.maxmessagesize)}));
        return true;
      case LmtpVerb::kHelo:
      case LmtpVerb::kEhlo:
        return Refuse(500, "5.5.1", "This is an LMTP server: say LHLO");
      case LmtpVerb::kMail:
        return Mail(command);
      case LmtpVerb::kRcpt:
        return Recipient(command);
      case LmtpVerb::kData:
        return Data();
      case LmtpVerb::kRset:
        transaction_ = Transaction();
        return Reply(250, "2.0.0", "Ok");
      case LmtpVerb::kNoop:
        return Reply(250, "2.0.0", "Ok");
      case LmtpVerb::kQuit:
        replies_.Add(ReplyLine(221, "2.0.0", host_ + " closing"));
        return false;
      case LmtpVerb::kVrfy:
        return Reply(252, "2.5.0", "Cannot verify; send the message");
      case LmtpVerb::kHelp:
        return Reply(214, "2.0.0", "LHLO MAIL RCPT DATA RSET NOOP QUIT");
      case LmtpVerb::kUnknown:
        break;
    }
    return Refuse(500, "5.5.1", "Command not recognized");
  }

  bool Reply(int code, std::string_view status, std::string_view text) {
    replies_.Add(ReplyLine(code, status, text));
    return true;
  }

  bool Refuse(int code, std::string_view status, std::string_view text) {
    replies_.Add(ReplyLine(code, status, text));
    if (++refused_ > kLmtpRefusedCommands) return Close(421, "4.7.0", "Too many errors, closing");
    return true;
  }

  bool Close(int code, std::string_view status, std::string_view text) {
    std::string line = host_;
    line += ' ';
    line.append(text);
    replies_.Add(ReplyLine(code, status, line));
    return false;
  }

  bool Mail(const LmtpCommand& command) {
    if (!greeted_) return Refuse(503, "5.5.1", "Say LHLO first");
    if (transaction_.open) return Refuse(503, "5.5.1", "Sender already given");
    if (command.has_size && command.size > static_cast<uint64_t>(run_.settings.maxmessagesize)) {
      return Reply(552, "5.3.4", "Message too big for this system");
    }
    const std::string problem = RefreshSettings(run_, read_);
    if (!problem.empty()) return Reply(451, "4.3.5", problem);
    transaction_.open = true;
    transaction_.sender = command.address;
    return Reply(250, "2.1.0", "Sender ok");
  }

  bool Recipient(const LmtpCommand& command) {
    if (!transaction_.open) return Refuse(503, "5.5.1", "Need MAIL FROM first");
    if (transaction_.recipients.size() >= kLmtpRecipientLimit) {
      return Reply(452, "4.5.3", "Too many recipients");
    }
    // A recipient the routing can tell has no mailbox is refused now; what
    // the routing cannot tell without the message is told after DATA.
    std::string reason;
    bool unknown = false;
    try {
      unknown = UnknownWithoutMessage(run_, run_.params.config, command.address, &reason);
    } catch (const FatalExit&) {
      unknown = false;  // the routing file's fault is answered after DATA
    }
    if (unknown) return Reply(550, "5.1.1", Bracketed(command.address) + " " + reason);
    transaction_.recipients.push_back(command.address);
    return Reply(250, "2.1.5", "Recipient ok");
  }

  bool Data() {
    if (!transaction_.open) return Refuse(503, "5.5.1", "Need MAIL FROM first");
    if (transaction_.recipients.empty()) return Refuse(503, "5.5.1", "Need RCPT TO first");
    replies_.Add(ReplyLine(354, "", "End data with <CR><LF>.<CR><LF>"));
    DataReceiver receiver(run_, run_.settings.maxmessagesize);
    receiver.Store(EnvelopeLine(transaction_.sender));
    const DataEnd end = receiver.Receive(reader_);
    if (end == DataEnd::kClosed || end == DataEnd::kTimeout) {
      // A message not handed over whole is nobody's: the receiver removes
      // what it wrote.
      if (end == DataEnd::kTimeout) return Close(421, "4.4.2", "Idle for too long, closing");
      return false;
    }
    StdinCapture capture(run_);
    std::string message_name = receiver.file_name();
    std::string store_problem = "The message could not be stored";
    if (end == DataEnd::kComplete && message_name.empty()) {
      try {
        capture.HoldBytes(run_.settings.spooldir, receiver.TakeBytes());
        message_name = capture.path();
      } catch (const FatalExit& exit) {
        run_.log.UseDefaultIfEmpty();
        run_.log.Write(exit.log_text);
        store_problem = exit.reason;
      }
    }
    for (const std::string& recipient : transaction_.recipients) {
      if (end == DataEnd::kTooBig) {
        replies_.Add(ReplyLine(552, "5.3.4", Bracketed(recipient) + " Message too big for this system"));
      } else if (end != DataEnd::kComplete || message_name.empty()) {
        replies_.Add(ReplyLine(451, "4.3.0", Bracketed(recipient) + " " + store_problem));
      } else {
        Route(message_name, recipient);
      }
    }
    transaction_ = Transaction();
    commands_ = 0;
    return true;
  }

  void Route(const std::string& capture_name, const std::string& recipient) {
    const RecipientOutcome result = RouteForRecipient(run_, capture_name, recipient);
    const LmtpReply reply = ReplyForOutcome(result.outcome, result.error);
    std::string text = Bracketed(recipient);
    text += ' ';
    text.append(result.outcome == Outcome::kOk ? std::string_view("delivered") : std::string_view(result.reason));
    replies_.Add(ReplyLine(reply.code, reply.status, text));
  }

  Run& run_;
  Replies replies_;
  ClientReader reader_;
  std::string host_ = os::HostName();
  ReadFiles read_;
  Transaction transaction_;
  bool greeted_ = false;
  int commands_ = 0;
  int refused_ = 0;
};

}  // namespace

int ServeLmtp(Run& run) {
  os::DeferTermination();
  if (os::TakeOverClient() != 0) return kExTempFail;
  try {
    LoadSettings(run);
  } catch (const FatalExit& exit) {
    // Console text went to standard error; the client is told to come back.
    os::WriteStandardOutput(exit.console);
    run.log.UseDefaultIfEmpty();
    run.log.Write(exit.log_text);
    os::WriteToClient(ReplyLine(421, "4.3.5", exit.reason));
    return kExTempFail;
  }
  os::HoldRunLock(RunLockPath(run));
  Session session(run);
  session.Serve();
  return 0;
}

}  // namespace pv
