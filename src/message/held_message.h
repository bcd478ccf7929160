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
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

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
  // Stops holding: the name leads to the disk again and the bytes are freed.
  void Release();
  bool held() const { return held_; }
  const std::string& name() const { return name_; }
  std::string_view bytes() const { return bytes_; }
  // Whether the message is standard input's file (bytes() is then empty).
  bool standard_input() const { return standard_input_; }
  // The message's size in bytes.
  uint64_t size() const { return standard_input_ ? input_size_ : bytes_.size(); }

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
  bool held_ = false;
};

}  // namespace pv
