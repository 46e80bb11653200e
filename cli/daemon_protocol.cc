/*
 * Turns the bytes received from a client into daemon commands and builds the text sent back.
 * parseCommand cuts one command off the front of the buffer, tries the path commands first and
 * then looks for an exact word. Its caller drops `consumed` bytes before parsing again, and passes
 * the command's terminator to frameReply, which closes the reply with it. verdictText supplies the
 * line for a scan result. Nothing is kept between calls, so the buffer and the session number
 * belong to the caller.
 */
#include "cli/daemon_protocol.h"

#include <array>
#include <utility>

namespace kiln {
namespace {

struct CommandName {
  std::string_view word;
  CommandKind kind;
  bool needsPrefix;  // clamd(8): "It is mandatory to prefix this command with n or z"
};

constexpr std::array<CommandName, 12> kCommands{{
    {"PING", CommandKind::kPing, false},
    {"VERSION", CommandKind::kVersion, false},
    {"VERSIONCOMMANDS", CommandKind::kVersionCommands, true},
    {"STATS", CommandKind::kStats, false},
    {"RELOAD", CommandKind::kReload, false},
    {"SHUTDOWN", CommandKind::kShutdown, false},
    {"IDSESSION", CommandKind::kIdSession, true},
    {"END", CommandKind::kEnd, true},
    {"INSTREAM", CommandKind::kInstream, true},
    {"FILDES", CommandKind::kFildes, false},
    {"JSCAN INSTREAM", CommandKind::kJsonInstream, true},
    {"JSCAN FILDES", CommandKind::kJsonFildes, true},
}};

// The commands that name a path after their word and one space.
constexpr std::array<CommandName, 3> kPathCommands{{
    {"SCAN ", CommandKind::kScan, false},
    {"CONTSCAN ", CommandKind::kContScan, false},
    {"MULTISCAN ", CommandKind::kMultiScan, false},
}};

// A path command with its path, which holds no NUL byte and is not empty.
bool pathCommand(std::string_view text, DaemonCommand& command) {
  for (const CommandName& name : kPathCommands) {
    // The table's words include their space, so "SCAN " alone is too short to match and ends up
    // unknown. "CONTSCAN /a" cannot match "SCAN " because the comparison starts at the first byte.
    if (text.size() <= name.word.size() || text.substr(0, name.word.size()) != name.word ||
        text.find('\0') != std::string_view::npos) {
      continue;
    }
    command.kind = name.kind;
    command.path = std::string(text.substr(name.word.size()));
    return true;
  }
  return false;
}

CommandKind commandKind(std::string_view text, bool prefixed) {
  for (const CommandName& name : kCommands) {
    if (name.word == text) {
      // A known word sent without its required prefix gets the same answer as an unknown one.
      return name.needsPrefix && !prefixed ? CommandKind::kUnknown : name.kind;
    }
  }
  return CommandKind::kUnknown;
}

std::string printable(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\0' || c == '\n' || c == '\r') c = '?';
  }
  return out;
}

}  // namespace

ParsedCommand parseCommand(std::string_view buffer, size_t maxBytes) {
  ParsedCommand parsed;
  if (buffer.empty()) return parsed;
  const char first = buffer.front();
  const bool prefixed = first == 'z' || first == 'n';
  const char end = first == 'z' ? '\0' : '\n';
  // Only the first `maxBytes` are searched, so a terminator beyond them does not count. Without
  // one, 1023 bytes ask for more at the default limit and 1024 are too long.
  const size_t at = buffer.substr(0, maxBytes).find(end);
  if (at == std::string_view::npos) {
    parsed.state = buffer.size() >= maxBytes ? ParseState::kTooLong : ParseState::kNeedMore;
    return parsed;
  }
  // For "zPING\0", `at` is 5: the text is the 4 bytes after the prefix, and 6 bytes are consumed.
  std::string_view text = buffer.substr(prefixed ? 1 : 0, at - (prefixed ? 1 : 0));
  // Some clients end newline commands with CR LF.
  if (end == '\n' && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  parsed.state = ParseState::kCommand;
  parsed.consumed = at + 1;
  parsed.command.prefixed = prefixed;
  parsed.command.terminator = end == '\0' ? Terminator::kNul : Terminator::kNewline;
  if (!pathCommand(text, parsed.command)) parsed.command.kind = commandKind(text, prefixed);
  return parsed;
}

bool allowedInSession(CommandKind kind) {
  return kind != CommandKind::kReload && kind != CommandKind::kShutdown &&
         kind != CommandKind::kIdSession;
}

std::optional<uint32_t> chunkLength(std::string_view buffer) {
  if (buffer.size() < 4) return std::nullopt;
  uint32_t length = 0;
  // The cast matters where char is signed: a byte of 0xff would otherwise extend to 0xffffffff and
  // overwrite the bytes already gathered.
  for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(buffer[i]);
  return length;
}

std::string frameReply(std::string_view text, Terminator terminator, uint64_t sessionId) {
  std::string reply = sessionId > 0 ? std::to_string(sessionId) + ": " : std::string();
  reply += text;
  reply += static_cast<char>(terminator);
  return reply;
}

std::string verdictText(std::string_view name, const amscan::ScanResult& result) {
  std::string text = std::string(name) + ": ";
  // Detection is tested before completeness, so a match is reported even if part of the package
  // went unread.
  if (result.detected()) {
    const std::string& record = result.name();
    text += record.empty() ? "record-" + std::to_string(result.recordId()) : printable(record);
    return text + " FOUND";
  }
  if (result.complete()) return text + "OK";
  const std::string& reason = result.analysisReason();
  return text + (reason.empty() ? "analysis incomplete" : printable(reason)) + " ERROR";
}

}  // namespace kiln
