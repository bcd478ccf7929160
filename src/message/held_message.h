// A message held in memory in place of a file.
//
// While a HeldMessage holds bytes under a name, LineFile::Open of exactly
// that name reads those bytes, whether a file of the name exists or not (or,
// for a message that is the regular file standard input is, that file from
// its start, through an opening of its own; at most `size` bytes): the
// message gets a name that every reader of message files can be given,
// without a file made for it. Each message is an object of its own, so one
// process may hold several at once under different names; a name is held by
// one object at a time (the newest wins). Not for use across threads.
//
// A held copy stands for a message made from another one without its bytes
// being written anywhere: a head held in memory, followed by a range of the
// bytes another name leads to (a file, or a message held itself), each byte
// of that range translated through a table as it is read. Readers of the
// copy's name read the source through an opening of their own, so the body
// of a working copy moves once, from its source into the target, and is
// translated on the way.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os.h"

namespace pv {

class HeldMessage {
 public:
  HeldMessage() = default;
  HeldMessage(const HeldMessage&) = delete;
  HeldMessage& operator=(const HeldMessage&) = delete;
  virtual ~HeldMessage();

  // Holds `bytes` under `name` (a path exactly as readers will open it),
  // dropping what was held before.
  void Hold(std::string name, std::string bytes);
  // Holds the first `size` bytes of the regular file standard input is
  // under `name`: the message is read where it lies, not copied.
  void HoldStandardInput(std::string name, uint64_t size);
  // The same for the regular file open in `file` (which must stay open, at
  // the same address, for as long as it is held): a file without a name,
  // say, that the message was written into as it came.
  void HoldOpenFile(std::string name, uint64_t size, const os::File& file);
  // Holds under `name` the bytes `head`, followed by bytes `from` up to
  // `to` of what `source` leads to (fewer when it holds fewer by the time
  // it is read), each translated through `table` unless that is kNoTable.
  void HoldCopy(std::string name, std::string head, std::string source, uint64_t from,
                uint64_t to, uint8_t table);
  // Stops holding: the name leads to the disk again and the bytes are freed.
  void Release();
  bool held() const { return held_; }
  const std::string& name() const { return name_; }
  std::string_view bytes() const { return bytes_; }
  // Whether the message is read where it lies, in standard input's file or
  // in open_file() (bytes() is then empty).
  bool in_file() const { return standard_input_; }
  // Whether that is standard input's file.
  bool standard_input() const { return standard_input_ && open_file_ == nullptr; }
  // The file of HoldOpenFile, else null.
  const os::File* open_file() const { return open_file_; }
  // Whether the message is a held copy: bytes() is then its head, followed
  // by source() from copy_from() to copy_to(), translated by copy_table().
  bool copy() const { return !source_.empty(); }
  const std::string& source() const { return source_; }
  uint64_t copy_from() const { return copy_from_; }
  uint64_t copy_to() const { return copy_to_; }
  uint8_t copy_table() const { return copy_table_; }
  // The message's size in bytes (of a copy: as far as its source held the
  // range when it was made).
  uint64_t size() const {
    if (standard_input_) return input_size_;
    return bytes_.size() + (copy_to_ > copy_from_ ? copy_to_ - copy_from_ : 0);
  }

  // The message's identity (message/message_identity) once it was computed
  // for what is held now, else empty: the recipients of one message share
  // one computation. Dropped whenever what is held changes.
  const std::string& identity() const { return identity_; }
  void set_identity(std::string identity) { identity_ = std::move(identity); }

  // The object that holds `name`, or null.
  static HeldMessage* Find(std::string_view name);

  // Puts the bytes into a file of the name (for a reader outside this
  // process, which cannot see memory); from then on the file stands for the
  // message. False when that could not be done. The default has no place on
  // a disk to put them: false.
  virtual bool PutOnDisk() { return false; }

 private:
  std::string name_;
  std::string bytes_;
  std::string identity_;
  bool standard_input_ = false;
  uint64_t input_size_ = 0;
  const os::File* open_file_ = nullptr;
  std::string source_;  // a copy's source, else empty
  uint64_t copy_from_ = 0;
  uint64_t copy_to_ = 0;
  uint8_t copy_table_ = 0xFF;
  bool held_ = false;
};

}  // namespace pv
