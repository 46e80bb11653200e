// Runs the publisher's commands of the amscan tool (key generate, db sign, db verify, packets
// write) as a process, and checks what they write with the library's own readers and with the
// openssl tool.
#include "codec/uni_attribute.h"
#include "crypto/ed25519_public_key.h"
#include "crypto/signature_record.h"
#include "database/malware_update.h"
#include "database/passphrase.h"
#include "database/signature_checks.h"
#include "packets/packets.h"
#include "tools/fixtures/test_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace kiln {
namespace {

using fixtures::CommandResult;
using fixtures::readBytes;
using fixtures::readFile;
using fixtures::TempDir;

// `args` goes into the command line unquoted, so a path with a space would split. The output holds
// the tool's error lines as well, which the tests below search for.
CommandResult amscan(const std::string& args) {
  return fixtures::runCommand(std::string(AMSCAN_TOOL) + " " + args);
}

// The tests rely on its content: three records, one of them with id 1001, and data version
// 20261222. Changing the sample means changing the expected values here.
std::string rules() { return std::string(AMSCAN_SOURCE_ROOT) + "/samples/demo-rules.json"; }

// Googletest builds a new fixture object for each test, so each has its own directory, and names
// such as "publisher.pem" can be used again although key generate refuses existing files.
class PublishCommandsTest : public ::testing::Test {
 protected:
  // A key pair "<name>.pem" and "<name>.pub"; the key id the tool printed.
  std::string generate(const std::string& name) {
    CommandResult r = amscan("key generate --private " + dir_.file(name + ".pem") + " --public " +
                             dir_.file(name + ".pub"));
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(r.exitCode, 0) << r.output;
    // The id is computed from the public key file just written, so later comparisons with the
    // tool's output tie that output to the file.
    std::optional<Ed25519PublicKey> key =
        Ed25519PublicKey::fromText(readFile(dir_.file(name + ".pub")));
    EXPECT_TRUE(key);
    return key ? key->idText() : "";
  }

  // Gives no pass phrase, and neither do the sign commands below, so both sides use the tool's
  // default.
  std::string createDatabase(const std::string& name) {
    const std::string path = dir_.file(name);
    CommandResult r = amscan("db create " + path + " " + rules());
    EXPECT_EQ(r.exitCode, 0) << r.output;
    return path;
  }

  TempDir dir_;
};

TEST_F(PublishCommandsTest, KeyGenerateWritesAPrivateFileOnlyTheOwnerReadsAndNeverOverwrites) {
  const std::string id = generate("publisher");
  // Also stops the test when generate failed, as it then returns an empty id.
  ASSERT_EQ(id.size(), 16u);
  struct stat info {};
  ASSERT_EQ(::stat(dir_.file("publisher.pem").c_str(), &info), 0);
  // The mask drops the file type bits, leaving just the permissions. The umask can only take bits
  // away from the 0600 the tool asks for.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The openssl tool reads both files and derives the same public key.
  CommandResult pub =
      fixtures::runCommand("openssl pkey -in " + dir_.file("publisher.pem") + " -pubout");
  ASSERT_EQ(pub.exitCode, 0) << pub.output;
  EXPECT_EQ(pub.output, readFile(dir_.file("publisher.pub")));

  const std::string before = readFile(dir_.file("publisher.pem"));
  // Only the private path is taken; the public one is new. The refusal must therefore come from
  // the private file, and its content is compared with the copy taken before.
  CommandResult again = amscan("key generate --private " + dir_.file("publisher.pem") +
                               " --public " + dir_.file("other.pub"));
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_NE(again.output.find("cannot create " + dir_.file("publisher.pem")), std::string::npos)
      << again.output;
  EXPECT_EQ(readFile(dir_.file("publisher.pem")), before);
}

TEST_F(PublishCommandsTest, SignedDatabaseVerifiesAndNamesItsKey) {
  const std::string id = generate("publisher");
  const std::string db = createDatabase("demo.amf");
  CommandResult signedNow = amscan("db sign " + db + " --key " + dir_.file("publisher.pem"));
  ASSERT_EQ(signedNow.exitCode, 0) << signedNow.output;
  // The signature file is the bare record, with nothing before or after it.
  EXPECT_EQ(readBytes(db + ".sig").size(), kSignatureRecordSize);

  CommandResult verified = amscan("db verify " + db + " --trusted " + dir_.file("publisher.pub"));
  EXPECT_EQ(verified.exitCode, 0) << verified.output;
  EXPECT_EQ(verified.output, db + " (data version 20261222): signed by key " + id + "\n");

  // The signature is still good here, but its key is not among the trusted ones. The message must
  // name the signing key so that the user can tell this from damaged bytes.
  generate("other");
  CommandResult untrusted = amscan("db verify " + db + " --trusted " + dir_.file("other.pub"));
  EXPECT_EQ(untrusted.exitCode, 2);
  EXPECT_NE(untrusted.output.find("signed by key " + id + ", which is not trusted"),
            std::string::npos)
      << untrusted.output;
  // One matching key is enough. The wrong key stands first, so the check has to look past it.
  CommandResult either = amscan("db verify " + db + " --trusted " + dir_.file("other.pub") + " " +
                                dir_.file("publisher.pub"));
  EXPECT_EQ(either.exitCode, 0) << either.output;
}

// Deciphered, edited and enciphered again, a database still loads with the pass phrase: only the
// signature tells it from the publisher's.
TEST_F(PublishCommandsTest, ForgedDatabaseFailsVerify) {
  generate("publisher");
  const std::string db = createDatabase("demo.amf");
  ASSERT_EQ(amscan("db sign " + db + " --key " + dir_.file("publisher.pem")).exitCode, 0);
  const std::string trusted = " --trusted " + dir_.file("publisher.pub");

  // Edited through the tool: a rule file that deletes one record.
  ASSERT_TRUE(fixtures::writeFile(dir_.file("delete.json"),
                                  R"({"dataVersion": 20261222,
                                      "records": [{"action": "delete", "id": 1001}]})"));
  // The update rewrites the database but the signature file stays, so it now describes older
  // bytes. The rule file repeats data version 20261222, which leaves the changed content as the
  // difference.
  ASSERT_EQ(amscan("db update " + db + " " + dir_.file("delete.json")).exitCode, 0);
  // Shows that the edited file still loads, so the refusal below is the signature's doing and not
  // that of a broken file.
  ASSERT_EQ(amscan("db info " + db).exitCode, 0);
  CommandResult forged = amscan("db verify " + db + trusted);
  EXPECT_EQ(forged.exitCode, 2);
  EXPECT_NE(forged.output.find("does not match these bytes"), std::string::npos) << forged.output;

  // Edited in the header only: the data version raised.
  const std::string other = createDatabase("second.amf");
  ASSERT_EQ(amscan("db sign " + other + " --key " + dir_.file("publisher.pem")).exitCode, 0);
  fixtures::Bytes bytes = readBytes(other);
  bytes[24] ^= 0x01;
  ASSERT_TRUE(fixtures::writeBytes(other, bytes));
  // Only the exit status is compared; the wording of the reason is left open.
  EXPECT_EQ(amscan("db verify " + other + trusted).exitCode, 2);
}

TEST_F(PublishCommandsTest, ScanWithTrustedKeysRefusesADatabaseWhoseSignatureFails) {
  generate("publisher");
  const std::string db = createDatabase("demo.amf");
  ASSERT_EQ(amscan("db sign " + db + " --key " + dir_.file("publisher.pem")).exitCode, 0);
  // An empty directory to scan, so that exit status 0 depends on the database being accepted and
  // not on what a scan finds.
  ASSERT_EQ(fixtures::runCommand("mkdir " + dir_.file("none")).exitCode, 0);
  const std::string scan = "scan -q --db " + db + " " + dir_.file("none");
  const std::string trusted = " --trusted " + dir_.file("publisher.pub");
  // The baseline before the edit: with the signature intact the same command succeeds, so the
  // later exit status 2 comes from the changed byte.
  EXPECT_EQ(amscan(scan + trusted).exitCode, 0);

  // A reserved header byte changed: the loader never reads it, only the signature notices.
  fixtures::Bytes bytes = readBytes(db);
  bytes[10] ^= 0x01;
  ASSERT_TRUE(fixtures::writeBytes(db, bytes));
  // Without --trusted the same changed file is still taken.
  EXPECT_EQ(amscan(scan).exitCode, 0);
  CommandResult refused = amscan(scan + trusted);
  EXPECT_EQ(refused.exitCode, 2);
  EXPECT_NE(refused.output.find(db + " is refused by its signature file " + db + ".sig"),
            std::string::npos)
      << refused.output;
  EXPECT_EQ(amscan(scan + trusted + " --allow-unsigned").exitCode, 2);  // present: must hold
  ASSERT_EQ(::unlink((db + ".sig").c_str()), 0);
  // With no trusted keys, a missing signature file is no reason to refuse.
  EXPECT_EQ(amscan(scan).exitCode, 0);
}

// Keys named on the command line ask for a signed database: one without FILE.sig is refused
// unless --allow-unsigned says to take it; that flag alone is an argument error.
TEST_F(PublishCommandsTest, ScanWithTrustedKeysRefusesAnUnsignedDatabaseUnlessAllowed) {
  generate("publisher");
  const std::string db = createDatabase("unsigned.amf");
  ASSERT_EQ(fixtures::runCommand("mkdir " + dir_.file("none")).exitCode, 0);
  const std::string scan = "scan -q --db " + db + " " + dir_.file("none");
  const std::string trusted = " --trusted " + dir_.file("publisher.pub");
  const CommandResult refused = amscan(scan + trusted);
  EXPECT_EQ(refused.exitCode, 2);
  // The whole output is compared, so the refusal must be this one line. The wording is built in
  // describeSignatureRefusal; change both together.
  EXPECT_EQ(refused.output, "amscan: " + db + " is refused: it has no signature file " + db +
                                ".sig (trusted keys were given; --allow-unsigned takes an "
                                "unsigned database)\n");
  const CommandResult allowed = amscan(scan + trusted + " --allow-unsigned");
  EXPECT_EQ(allowed.exitCode, 0) << allowed.output;
  // Taking an unsigned database prints nothing, not even a warning, under -q.
  EXPECT_EQ(allowed.output, "");
  const CommandResult alone = amscan(scan + " --allow-unsigned");
  EXPECT_EQ(alone.exitCode, 2);
  EXPECT_EQ(alone.output, "amscan: --allow-unsigned requires --trusted (see amscan --help)\n");
}

// Each case has one unusable input and relies on the order of checks in the commands. Both sign
// and verify read the key files first, so a wrong key file is reported before the database or the
// missing signature file. The `db` made here is never signed, which is what the "cannot open" case
// for verify needs.
TEST_F(PublishCommandsTest, UnusableInputsGiveOneLineAndExitTwo) {
  generate("publisher");
  ASSERT_TRUE(fixtures::writeFile(dir_.file("junk.amf"), std::string(40, 'x')));
  const std::string db = createDatabase("demo.amf");
  struct Case {
    std::string args;
    std::string says;
  } cases[] = {
      {"db sign " + dir_.file("junk.amf") + " --key " + dir_.file("publisher.pem"),
       "does not load"},
      {"db sign " + db + " --key " + dir_.file("publisher.pub"), "holds no Ed25519 private key"},
      {"db verify " + db + " --trusted " + dir_.file("publisher.pub"),
       "cannot open " + db + ".sig"},
      {"db verify " + db + " --trusted " + dir_.file("publisher.pem"),
       "holds no Ed25519 public key"},
      {"packets write " + rules() + " --server-info " + dir_.file("a.vsi") + " --list " +
           dir_.file("a.vil") + " --sign " + dir_.file("missing.pem"),
       "cannot open " + dir_.file("missing.pem")},
  };
  for (const Case& c : cases) {
    // Puts the command line of the failing case into the test's message.
    SCOPED_TRACE(c.args);
    CommandResult r = amscan(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  // The refused sign command must leave no signature file behind; a missing file reads as empty
  // here.
  EXPECT_TRUE(fixtures::readFile(dir_.file("junk.amf.sig")).empty());
}

TEST_F(PublishCommandsTest, WrittenPacketsAreWhatTheUpdateReadsAndTheSignatureCoversThem) {
  generate("publisher");
  generate("other");
  const std::string vsi = dir_.file("update.vsi");
  const std::string vil = dir_.file("update.vil");
  CommandResult plain =
      amscan("packets write " + rules() + " --server-info " + vsi + " --list " + vil);
  ASSERT_EQ(plain.exitCode, 0) << plain.output;
  // Must be read before the signed run, which writes to the same two paths and replaces this file.
  const fixtures::Bytes unsignedInfo = readBytes(vsi);
  CommandResult signedNow = amscan("packets write " + rules() + " --server-info " + vsi +
                                   " --list " + vil + " --sign " + dir_.file("publisher.pem"));
  ASSERT_EQ(signedNow.exitCode, 0) << signedNow.output;

  // The raw bytes are kept beside the decoded list because the signature covers them exactly;
  // updateDatabaseFile is given both.
  const fixtures::Bytes listBytes = readBytes(vil);
  UniAttribute listPacket;
  listPacket.decode(listBytes);
  std::vector<VirusInfo> list;
  listPacket.get(kVirusListKey, list);
  EXPECT_EQ(list.size(), 3u);  // the records of samples/demo-rules.json
  VirusServerInfo server;
  UniAttribute infoPacket;
  infoPacket.decode(readBytes(vsi));
  infoPacket.get(kServerInfoKey, server);
  EXPECT_EQ(server.dataVersion, 20261222);
  EXPECT_EQ(server.updateSignature.size(), kSignatureRecordSize);
  VirusServerInfo readUnsigned;
  UniAttribute unsignedPacket;
  unsignedPacket.decode(unsignedInfo);
  unsignedPacket.get(kServerInfoKey, readUnsigned);
  // Signing may change nothing but the signature field: with that cleared, the signed server info
  // must equal the unsigned one.
  VirusServerInfo withoutSignature = server;
  withoutSignature.updateSignature.clear();
  EXPECT_EQ(readUnsigned, withoutSignature);

  // Trusts exactly one key and requires a signature. The optional is dereferenced unchecked, so
  // `name` must be a pair that generate has already made.
  auto trust = [&](const std::string& name) {
    TrustedKeys trusted;
    trusted.required = true;
    trusted.keys = {*Ed25519PublicKey::fromText(readFile(dir_.file(name + ".pub")))};
    return trusted;
  };
  const std::string db = dir_.file("device.amf");
  // The three calls share one path where no database exists yet, so the two that must fail come
  // before the one that creates it. First the signature is missing, then it is there but made by a
  // key that is not trusted, and last both signature and key fit.
  EXPECT_EQ(updateDatabaseFile(db, readUnsigned, list, defaultPassphrase(), trust("publisher"),
                               listBytes),
            kDbFailed);
  EXPECT_EQ(updateDatabaseFile(db, server, list, defaultPassphrase(), trust("other"), listBytes),
            kDbFailed);
  EXPECT_EQ(
      updateDatabaseFile(db, server, list, defaultPassphrase(), trust("publisher"), listBytes),
      kDbOk);
  EXPECT_EQ(databaseFileDataVersion(readBytes(db)), 20261222);
}

}  // namespace
}  // namespace kiln
