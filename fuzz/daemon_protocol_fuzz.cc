// The service's daemon protocol: the input is what a client sends on one connection, read as the
// service reads it: a command, then for INSTREAM its chunks, then the next command. Every command
// found must lie within the bytes and consume its terminator; a chunk may not claim more than is
// left without the reading stopping there.
#include "cli/daemon_protocol.h"

#include "fuzz/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kiln {
namespace {

// The bytes after the chunks of a stream at the start of `rest`; empty when the stream is cut.
std::string_view skipChunks(std::string_view rest, bool& cut) {
  for (;;) {
    const std::optional<uint32_t> length = chunkLength(rest);
    if (!length || *length > rest.size() - 4) {
      cut = true;
      return {};
    }
    rest.remove_prefix(4 + *length);
    if (*length == 0) return rest;
  }
}

}  // namespace
}  // namespace kiln

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kiln;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  bool cut = false;
  while (!rest.empty() && !cut) {
    const ParsedCommand parsed = parseCommand(rest);
    if (parsed.state != ParseState::kCommand) {
      fuzz::check(parsed.consumed == 0, "a command that is not whole consumed bytes");
      fuzz::check(parsed.state == ParseState::kNeedMore || rest.size() >= kMaxCommandBytes,
                  "a short command called too long");
      return 0;
    }
    fuzz::check(parsed.consumed > 0 && parsed.consumed <= rest.size() &&
                    parsed.consumed <= kMaxCommandBytes,
                "a command outside the bytes");
    fuzz::check(rest[parsed.consumed - 1] == static_cast<char>(parsed.command.terminator),
                "a command that does not end at its terminator");
    const std::string reply = frameReply("PONG", parsed.command.terminator, parsed.consumed);
    fuzz::check(reply.back() == static_cast<char>(parsed.command.terminator),
                "a reply without its terminator");
    const CommandKind kind = parsed.command.kind;
    const bool names = kind == CommandKind::kScan || kind == CommandKind::kContScan ||
                       kind == CommandKind::kMultiScan;
    const std::string& path = parsed.command.path;
    fuzz::check(names == !path.empty() && path.find('\0') == std::string::npos &&
                    path.size() < parsed.consumed,
                "a path command without its path, or a path outside the command");
    rest.remove_prefix(parsed.consumed);
    if (kind == CommandKind::kInstream || kind == CommandKind::kJsonInstream) {
      rest = skipChunks(rest, cut);
    }
  }
  return 0;
}
