#include "message/message_identity.h"

#include <cstdint>
#include <memory>

#include "frame/sha256.h"
#include "message/held_message.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr size_t kBlockSize = 65536;
constexpr std::string_view kEnvelopeStart = "From ";

// Hashes the blocks of a message as they come, leaving out the envelope line.
class IdentityHash {
 public:
  void Add(std::string_view block) {
    if (first_) {
      first_ = false;
      in_envelope_ = block.substr(0, kEnvelopeStart.size()) == kEnvelopeStart;
    }
    if (in_envelope_) {
      const size_t end = block.find('\n');
      if (end == std::string_view::npos) return;
      block.remove_prefix(end + 1);
      in_envelope_ = false;
    }
    hash_.Update(block);
  }
  std::string Digest() { return hash_.HexDigest(); }

 private:
  Sha256 hash_;
  bool first_ = true;
  bool in_envelope_ = false;  // inside the envelope line, which is not hashed
};

// Hashes what is left of `file` from where it stands, at most `limit`
// bytes; empty when a read fails.
std::string HashOf(os::File& file, uint64_t limit) {
  IdentityHash hash;
  std::unique_ptr<char[]> buffer(new char[kBlockSize]);
  while (limit > 0) {
    size_t got = 0;
    const size_t want = limit < kBlockSize ? static_cast<size_t>(limit) : kBlockSize;
    if (file.Read(buffer.get(), want, &got) != os::kNoError) return {};
    if (got == 0) break;
    hash.Add(std::string_view(buffer.get(), got));
    limit -= got;
  }
  return hash.Digest();
}

}  // namespace

std::string MessageIdentity(std::string_view message_file) {
  if (HeldMessage* held = HeldMessage::Find(message_file)) {
    if (!held->identity().empty()) return held->identity();
    std::string identity;
    if (held->standard_input()) {
      // Read where it lies: standard input's file, anew from its start.
      os::File file;
      if (file.ReopenStandardInput() == os::kNoError) identity = HashOf(file, held->size());
    } else {
      IdentityHash hash;
      hash.Add(held->bytes());
      identity = hash.Digest();
    }
    held->set_identity(identity);
    return identity;
  }
  os::File file;
  if (file.Open(message_file, os::kAccessReadOnly | os::kShareDenyNone | os::kRegularOnly,
                os::OpenAction::kOpenExisting) != os::kNoError) {
    return {};
  }
  return HashOf(file, UINT64_MAX);
}

}  // namespace pv
