/*
 * Computes a message's SHA-256 block by block along one of three paths: a held message's bytes in
 * one piece, a held message read through LineFile, or an unheld file read through os::File. Each
 * path feeds an IdentityHash in file order. A held message keeps its digest, so a later call
 * returns it without reading again; a failed read returns an empty string and stores nothing.
 */
#include "message/message_identity.h"

#include <memory>

#include "frame/sha256.h"
#include "message/held_message.h"
#include "message/line_file.h"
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
      // The envelope line runs on into the next block, so this one is dropped whole and
      // in_envelope_ stays set. With "From a\nTo: b" in one block, only "To: b" is hashed.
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

}  // namespace

std::string MessageIdentity(std::string_view message_file) {
  if (HeldMessage* held = HeldMessage::Find(message_file)) {
    if (!held->identity().empty()) return held->identity();
    IdentityHash hash;
    if (!held->in_file() && !held->copy()) {
      hash.Add(held->bytes());
    } else {
      // Read where it lies (standard input's file, a copy's source).
      LineFile in;
      if (in.Open(message_file, LineFile::kReaderMode) != os::kNoError) return {};
      for (;;) {
        size_t got = 0;
        if (in.ReadBlock(LineFile::kBufferSize, got) != os::kNoError) return {};
        if (got == 0) break;
        hash.Add(std::string_view(in.buffer(), got));
      }
    }
    held->set_identity(hash.Digest());
    return held->identity();
  }
  os::File file;
  if (file.Open(message_file, os::kAccessReadOnly | os::kShareDenyNone | os::kRegularOnly,
                os::OpenAction::kOpenExisting) != os::kNoError) {
    return {};
  }
  IdentityHash hash;
  std::unique_ptr<char[]> buffer(new char[kBlockSize]);
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer.get(), kBlockSize, &got) != os::kNoError) return {};
    // No bytes without an error is the end, so an empty file still gets a digest, not the empty
    // string of a failure.
    if (got == 0) break;
    hash.Add(std::string_view(buffer.get(), got));
  }
  return hash.Digest();
}

}  // namespace pv
