// The daemon protocol that `amscan serve` speaks: the command subset of the socket protocol that
// Debian's clamdscan and the upload services' client libraries send (clamd(8)), and the replies.
//
// A command is a word, optionally followed by an argument, and ends at its terminator. The first
// byte chooses the terminator: 'z' a NUL byte, 'n' a newline; without either prefix (the plain,
// older form) a newline ends it. Replies end with the terminator of their command; inside an
// IDSESSION they are prefixed by the request's number ("3: stream: OK").
//
// INSTREAM is followed by chunks: a 4-byte big-endian length, then that many bytes; a zero length
// ends the stream. FILDES is followed by a message carrying the descriptor (SCM_RIGHTS) and at
// least one byte, which is ignored. JSCAN INSTREAM and JSCAN FILDES frame the package the same way
// and are answered by one JSON object instead of the verdict line. SCAN, CONTSCAN and MULTISCAN
// name a path after one space ("zCONTSCAN /srv/uploads"), answered by one reply per package
// detected or refused, and "PATH: OK" when there is none.
//
// Pure functions over byte buffers: no state, any thread.
#ifndef AMSCAN_CLI_DAEMON_PROTOCOL_H_
#define AMSCAN_CLI_DAEMON_PROTOCOL_H_

#include "amscan/scan_result.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kiln {

// The longest command, prefix and terminator included. The protocol's commands are short; a
// longer one is refused without being buffered further.
inline constexpr size_t kMaxCommandBytes = 1024;

enum class CommandKind {
  kPing,
  kVersion,
  kVersionCommands,
  kStats,
  kReload,
  kShutdown,
  kIdSession,
  kEnd,
  kInstream,
  kFildes,
  kJsonInstream,  // JSCAN INSTREAM
  kJsonFildes,    // JSCAN FILDES
  kScan,          // SCAN PATH: a file, or a directory until the first detection
  kContScan,      // CONTSCAN PATH: a file or a whole directory
  kMultiScan,     // MULTISCAN PATH: as CONTSCAN, several files at once
  kUnknown,       // no command of the subset, or one that needs a prefix it was sent without
};

enum class Terminator : char { kNul = '\0', kNewline = '\n' };

struct DaemonCommand {
  CommandKind kind = CommandKind::kUnknown;
  Terminator terminator = Terminator::kNewline;
  bool prefixed = false;  // sent with 'z' or 'n'
  std::string path;       // SCAN, CONTSCAN, MULTISCAN: what follows the word and one space
};

enum class ParseState {
  kNeedMore,  // no terminator yet: read more and parse again
  kCommand,   // a command ends within the buffer
  kTooLong,   // no terminator within kMaxCommandBytes: refuse and close
};

struct ParsedCommand {
  ParseState state = ParseState::kNeedMore;
  DaemonCommand command;
  size_t consumed = 0;  // the bytes of the command, its terminator included (kCommand only)
};

// The first command at the start of `buffer`. A command that is not of the subset (a NUL in the
// middle of a newline-terminated one, an unknown word, a command that must be prefixed sent
// plain) gives kind kUnknown.
ParsedCommand parseCommand(std::string_view buffer, size_t maxBytes = kMaxCommandBytes);

// Whether `kind` may be sent inside an IDSESSION (RELOAD, SHUTDOWN and IDSESSION may not).
bool allowedInSession(CommandKind kind);

// The length of an INSTREAM chunk from the first four bytes of `buffer` (big-endian); nullopt when
// fewer are there.
std::optional<uint32_t> chunkLength(std::string_view buffer);

// `text` framed as a reply to a command ended by `terminator`: "<id>: " before it inside a session
// (id > 0), the terminator after it.
std::string frameReply(std::string_view text, Terminator terminator, uint64_t sessionId);

// The verdict line of a scan of the package called `name` ("stream", "fd[5]"):
//   "<name>: <record name> FOUND" when a record is reported,
//   "<name>: OK" when none is and the package was analysed in full,
//   "<name>: <reason> ERROR" when none is and it was not (never OK: part of it went unseen).
// Line ends and NUL bytes in the record's name or the reason become '?', so that a reply stays one
// reply whatever the database holds.
std::string verdictText(std::string_view name, const amscan::ScanResult& result);

// The commands of the subset as VERSIONCOMMANDS lists them.
inline constexpr const char* kCommandList =
    "PING VERSION VERSIONCOMMANDS STATS RELOAD SHUTDOWN IDSESSION END INSTREAM FILDES JSCAN SCAN "
    "CONTSCAN MULTISCAN";

// The replies of the protocol's failures.
inline constexpr const char* kUnknownCommandReply = "UNKNOWN COMMAND";
inline constexpr const char* kStreamLimitReply = "INSTREAM size limit exceeded. ERROR";
inline constexpr const char* kCommandTooLongReply = "COMMAND READ TIMED OUT OR TOO LONG ERROR";
inline constexpr const char* kQueueFullReply = "MAX QUEUE EXCEEDED ERROR";

}  // namespace kiln

#endif  // AMSCAN_CLI_DAEMON_PROTOCOL_H_
