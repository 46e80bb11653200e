/*
 * Checks the protocol functions on literal byte strings, without a socket or a running daemon.
 * Tables of commands go through parseCommand and are compared by state, bytes consumed, kind and
 * terminator; the remaining tests call the chunk, reply, session and verdict functions directly.
 * Many inputs contain NUL bytes, so they are std::string literals with the s suffix: a plain
 * literal would be cut at its first NUL.
 */
#include "cli/daemon_protocol.h"

#include <gtest/gtest.h>

#include <string>

namespace kiln {
namespace {

using namespace std::string_literals;

// One input with what parseCommand must make of it. `kind` and `terminator` are compared only when
// `state` is kCommand.
struct CommandCase {
  std::string bytes;
  ParseState state;
  CommandKind kind;
  Terminator terminator;
  size_t consumed;
};

TEST(DaemonProtocolTest, CommandsParseByPrefixAndTerminator) {
  // `consumed` counts the prefix, a carriage return and the terminator, but nothing after them:
  // "zIDSESSION\0zPING\0" gives 11 and leaves the second command in the buffer. The prefix decides
  // which byte ends a command, so "zPI\0NG\0" stops after 4 bytes, while "nPI\0NG\n" runs on to
  // its newline at 7. The last two cases reach the limit in different ways: one has exactly
  // kMaxCommandBytes and no terminator, the other has a terminator that comes too late.
  const CommandCase cases[] = {
      {"zPING\0"s, ParseState::kCommand, CommandKind::kPing, Terminator::kNul, 6},
      {"nPING\n", ParseState::kCommand, CommandKind::kPing, Terminator::kNewline, 6},
      {"PING\n", ParseState::kCommand, CommandKind::kPing, Terminator::kNewline, 5},
      {"PING\r\n", ParseState::kCommand, CommandKind::kPing, Terminator::kNewline, 6},
      {"zINSTREAM\0\0\0\0\0"s, ParseState::kCommand, CommandKind::kInstream, Terminator::kNul, 10},
      {"nVERSIONCOMMANDS\n", ParseState::kCommand, CommandKind::kVersionCommands,
       Terminator::kNewline, 17},
      {"zIDSESSION\0zPING\0"s, ParseState::kCommand, CommandKind::kIdSession, Terminator::kNul, 11},
      {"zFILDES\0\0"s, ParseState::kCommand, CommandKind::kFildes, Terminator::kNul, 8},
      {"FILDES\n", ParseState::kCommand, CommandKind::kFildes, Terminator::kNewline, 7},
      {"zJSCAN INSTREAM\0"s, ParseState::kCommand, CommandKind::kJsonInstream, Terminator::kNul,
       16},
      {"zJSCAN FILDES\0"s, ParseState::kCommand, CommandKind::kJsonFildes, Terminator::kNul, 14},
      {"nSTATS\n", ParseState::kCommand, CommandKind::kStats, Terminator::kNewline, 7},
      {"zRELOAD\0"s, ParseState::kCommand, CommandKind::kReload, Terminator::kNul, 8},
      {"SHUTDOWN\n", ParseState::kCommand, CommandKind::kShutdown, Terminator::kNewline, 9},
      {"zEND\0"s, ParseState::kCommand, CommandKind::kEnd, Terminator::kNul, 5},
      // Commands that must be prefixed, sent plain.
      {"INSTREAM\n", ParseState::kCommand, CommandKind::kUnknown, Terminator::kNewline, 9},
      {"IDSESSION\n", ParseState::kCommand, CommandKind::kUnknown, Terminator::kNewline, 10},
      // Unknown words, wrong case, a NUL inside a command, an argument where none is taken.
      {"zSCAN\0"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNul, 6},
      {"zSCAN \0"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNul, 7},
      {"nSCAN /a\0b\n"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNewline, 11},
      {"zping\0"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNul, 6},
      {"zPI\0NG\0"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNul, 4},
      {"nPI\0NG\n"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNewline, 7},
      {"zPING \0"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNul, 7},
      {"z\0"s, ParseState::kCommand, CommandKind::kUnknown, Terminator::kNul, 2},
      // No terminator yet.
      {"", ParseState::kNeedMore, CommandKind::kUnknown, Terminator::kNewline, 0},
      {"zPING", ParseState::kNeedMore, CommandKind::kUnknown, Terminator::kNewline, 0},
      {"nPING\0"s, ParseState::kNeedMore, CommandKind::kUnknown, Terminator::kNewline, 0},
      {"z" + std::string(kMaxCommandBytes - 1, 'A'), ParseState::kTooLong, CommandKind::kUnknown,
       Terminator::kNewline, 0},
      {std::string(1 << 20, 'A') + "\n", ParseState::kTooLong, CommandKind::kUnknown,
       Terminator::kNewline, 0},
  };
  for (const CommandCase& c : cases) {
    // The trace is cut to 40 bytes because one of the inputs is longer than a mebibyte.
    SCOPED_TRACE(c.bytes.substr(0, 40));
    const ParsedCommand parsed = parseCommand(c.bytes);
    EXPECT_EQ(parsed.state, c.state);
    EXPECT_EQ(parsed.consumed, c.consumed);
    // Without a complete command the other fields hold only their defaults, so there is nothing
    // more to compare.
    if (parsed.state != ParseState::kCommand) continue;
    EXPECT_EQ(parsed.command.kind, c.kind);
    EXPECT_EQ(parsed.command.terminator, c.terminator);
  }
}

TEST(DaemonProtocolTest, PathCommandsCarryTheirPath) {
  // The path contains a space to show that only the first one, after the word, separates. The case
  // ending in CR LF must give the same path, without the carriage return.
  const std::pair<std::string, CommandKind> cases[] = {
      {"zSCAN /srv/a b.apk\0"s, CommandKind::kScan},
      {"nCONTSCAN /srv/a b.apk\n", CommandKind::kContScan},
      {"CONTSCAN /srv/a b.apk\r\n", CommandKind::kContScan},
      {"zMULTISCAN /srv/a b.apk\0"s, CommandKind::kMultiScan},
  };
  for (const auto& [bytes, kind] : cases) {
    SCOPED_TRACE(bytes);
    const ParsedCommand parsed = parseCommand(bytes);
    ASSERT_EQ(parsed.state, ParseState::kCommand);
    EXPECT_EQ(parsed.command.kind, kind);
    EXPECT_EQ(parsed.command.path, "/srv/a b.apk");
    // Each input is a single command, so all of its bytes must be consumed, the carriage return
    // included.
    EXPECT_EQ(parsed.consumed, bytes.size());
  }
}

TEST(DaemonProtocolTest, ChunkLengthIsBigEndian) {
  // Three bytes are not yet a length, which must stay distinct from four zero bytes: those are a
  // length of 0, the end of a stream.
  EXPECT_EQ(chunkLength("\0\0\0"s), std::nullopt);
  EXPECT_EQ(chunkLength("\0\0\0\0"s), 0u);
  // Bytes after the fourth are ignored, so the length can be read while chunk data already follows
  // it in the buffer.
  EXPECT_EQ(chunkLength("\x01\x02\x03\x04rest"s), 0x01020304u);
  EXPECT_EQ(chunkLength("\xff\xff\xff\xff"s), 0xffffffffu);
}

TEST(DaemonProtocolTest, RepliesCarryTheTerminatorAndTheSessionNumber) {
  EXPECT_EQ(frameReply("PONG", Terminator::kNul, 0), "PONG\0"s);
  EXPECT_EQ(frameReply("PONG", Terminator::kNewline, 0), "PONG\n");
  // Number 3 puts "3: " before the text; the number 0 used above stands for a reply outside a
  // session and adds nothing.
  EXPECT_EQ(frameReply("stream: OK", Terminator::kNul, 3), "3: stream: OK\0"s);
}

TEST(DaemonProtocolTest, SessionsRefuseReloadShutdownAndNesting) {
  for (const CommandKind kind :
       {CommandKind::kReload, CommandKind::kShutdown, CommandKind::kIdSession}) {
    EXPECT_FALSE(allowedInSession(kind));
  }
  for (const CommandKind kind :
       {CommandKind::kPing, CommandKind::kInstream, CommandKind::kFildes, CommandKind::kStats}) {
    EXPECT_TRUE(allowedInSession(kind));
  }
}

TEST(DaemonProtocolTest, AnEmptyResultIsOk) {
  // A default-constructed result has no detection and counts as complete; if it counted as
  // incomplete, the line would end in ERROR.
  EXPECT_EQ(verdictText("stream", amscan::ScanResult()), "stream: OK");
}

}  // namespace
}  // namespace kiln
