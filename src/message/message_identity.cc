#include "message/message_identity.h"

#include <memory>

#include "frame/sha256.h"
#include "platform/os.h"

namespace pv {

namespace {

constexpr size_t kBlockSize = 65536;
constexpr std::string_view kEnvelopeStart = "From ";

}  // namespace

std::string MessageIdentity(std::string_view message_file) {
  os::File file;
  if (file.Open(message_file, os::kAccessReadOnly | os::kShareDenyNone | os::kRegularOnly,
                os::OpenAction::kOpenExisting) != os::kNoError) {
    return {};
  }
  std::unique_ptr<char[]> buffer(new char[kBlockSize]);
  Sha256 hash;
  bool first = true;
  bool in_envelope = false;  // inside the envelope line, which is not hashed
  for (;;) {
    size_t got = 0;
    if (file.Read(buffer.get(), kBlockSize, &got) != os::kNoError) return {};
    if (got == 0) break;
    std::string_view block(buffer.get(), got);
    if (first) {
      first = false;
      in_envelope = block.substr(0, kEnvelopeStart.size()) == kEnvelopeStart;
    }
    if (in_envelope) {
      const size_t end = block.find('\n');
      if (end == std::string_view::npos) continue;
      block.remove_prefix(end + 1);
      in_envelope = false;
    }
    hash.Update(block);
  }
  return hash.HexDigest();
}

}  // namespace pv
