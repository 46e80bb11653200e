/*
 * Runs short feeds through the import and compares the outcome, as text, with what is expected.
 * Good feeds mostly go through recordsOf, which fails the test on an error message and gives each
 * record as a line of JSON; record() builds the line it should equal. Faulty feeds go to
 * readIndicators alone, and its messages are compared. One rule file is also handed to
 * parseRuleFile, so that the import and the reader are held to the same format.
 */
#include "cli/rules_import.h"

#include "cli/output_text.h"
#include "cli/rule_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kiln {
namespace {

// The digests as the import writes them: lower case here, upper case without colons for kCert.
// Several feeds below spell them otherwise, so a match shows that they were converted.
constexpr const char* kSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kCert = "2E50853F26F54503F043BE6D6FA0198E";

// The records of `text` imported from `source` under `options`, as one line of JSON each.
std::vector<std::string> recordsOf(ImportSource source, const std::string& text,
                                   const ImportOptions& options = ImportOptions()) {
  std::vector<ImportEvent> events;
  std::vector<std::string> errors;
  readIndicators(source, text, "feed", events, errors);
  // Compared as a whole, not by size, so that a failure prints the messages. It does not stop the
  // function: the records are still returned.
  EXPECT_EQ(errors, std::vector<std::string>());
  std::vector<std::string> records;
  const nlohmann::ordered_json file = importedRuleFile(events, options);
  for (const auto& record : file["records"]) {
    records.push_back(jsonLine(record));
  }
  return records;
}

// The keys stand in the order the import writes them, since text is compared. Category 3 and
// priority 0 are the defaults of ImportOptions, so this fits runs that leave them alone. Arguments
// go in as they are, so a quote in one must already be escaped for JSON.
std::string record(int id, const std::string& name, const std::string& description,
                   const std::string& kind, const std::string& text) {
  return R"({"action":"add","id":)" + std::to_string(id) +
         R"(,"category":3,"priority":0,"name":")" + name + R"(","description":")" + description +
         R"(","label":"","advice":"","features":[{"kind":")" + kind + R"(","text":")" + text +
         R"("}]})";
}

// Five of the six attributes name an indicator; the domain does not and gives no record. The x509
// fingerprint and the digest in `filename|md5` are one certificate in two spellings, so together
// they count once.
const char* const kMispEvent = R"({"Event": {"id": "77", "info": "Fake flashlight",
  "Attribute": [
    {"type": "sha256", "value": "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855",
     "comment": "dropper"},
    {"type": "domain", "value": "ads.example.net"},
    {"type": "mobile-application-id", "value": "com.vaultkit.demo.flashlight"}],
  "Object": [{"name": "x509", "Attribute": [
    {"type": "x509-fingerprint-md5", "value": "2E:50:85:3F:26:F5:45:03:F0:43:BE:6D:6F:A0:19:8E"},
    {"type": "filename|md5", "value": "signer.der|2e50853f26f54503f043be6d6fa0198e"},
    {"type": "md5", "value": "00112233445566778899aabbccddeeff"}]}]}})";

TEST(RulesImportTest, EachSourceGivesARecordPerIndicator) {
  struct Case {
    ImportSource source;
    std::string text;
    std::vector<std::string> records;
  };
  // The hash list covers a comment, a blank line, a CRLF ending, the `*` of sha256sum's binary
  // mode and a certificate listed again, which adds no third record. In the first CSV one row
  // fills two indicator columns and so gives records 2 and 3 with the same texts. The second has
  // no name column, so the name is made of the kind and the value.
  const Case cases[] = {
      {ImportSource::kHashList,
       "# a feed\n\n2e:50:85:3f:26:f5:45:03:f0:43:be:6d:6f:a0:19:8e  Flashlight signer\r\n"
       "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855 *dropper.apk\n" +
           std::string(kCert) + "\n",
       {record(1, "Flashlight signer", "", "CertMd5", kCert),
        record(2, "dropper.apk", "", "PackageSha256", kSha256)}},
      {ImportSource::kCsv,
       "Name,SHA256,cert_md5,Package,Description\n"
       "\"Dropper, early\",E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855,,,\n"
       "\n"
       "Flashlight,,2e50853f26f54503f043be6d6fa0198e,com.vaultkit.demo.flashlight,\"a "
       "\"\"q\"\"\"\n",
       {record(1, "Dropper, early", "", "PackageSha256", kSha256),
        record(2, "Flashlight", "a \\\"q\\\"", "CertMd5", kCert),
        record(3, "Flashlight", "a \\\"q\\\"", "PackageName", "com.vaultkit.demo.flashlight")}},
      {ImportSource::kCsv,  // MISP's own CSV export: a type and a value column
       "uuid,event_id,category,type,value,comment\n"
       "u1,77,Payload delivery,md5,2e50853f26f54503f043be6d6fa0198e,x\n"
       "u2,77,Network activity,domain,ads.example.net,y\n",
       {record(1, "CertMd5 " + std::string(kCert), "", "CertMd5", kCert)}},
      {ImportSource::kMisp,
       kMispEvent,
       {record(1, "Fake flashlight", "dropper", "PackageSha256", kSha256),
        record(2, "Fake flashlight", "", "PackageName", "com.vaultkit.demo.flashlight"),
        record(3, "Fake flashlight", "", "CertMd5", kCert),
        record(4, "Fake flashlight", "", "CertMd5", "00112233445566778899AABBCCDDEEFF")}},
      {ImportSource::kMisp,  // a search's response: a list of events
       R"({"response": [{"Event": {"info": "A", "Attribute": [{"type": "md5", "value": ")" +
           std::string(kCert) + R"("}]}}, {"Event": {"info": "B", "Attribute": []}}]})",
       {record(1, "A", "", "CertMd5", kCert)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(recordsOf(c.source, c.text), c.records);
  }
}

// Per event, the ids follow the kinds, not the feed: CertMd5 is 11 and PackageName 12, though the
// package name stands before the certificates in the event. The two digests are joined with a bar,
// and the description is empty although the sha256 has the comment `dropper`.
TEST(RulesImportTest, PerEventListsEachKindsValuesInOneRecordAndFlagsSetTheTexts) {
  ImportOptions options;
  options.perEvent = true;
  options.firstId = 10;
  EXPECT_EQ(recordsOf(ImportSource::kMisp, kMispEvent, options),
            (std::vector<std::string>{
                record(10, "Fake flashlight", "", "PackageSha256", kSha256),
                record(11, "Fake flashlight", "", "CertMd5",
                       std::string(kCert) + "|00112233445566778899AABBCCDDEEFF"),
                record(12, "Fake flashlight", "", "PackageName", "com.vaultkit.demo.flashlight")}));

  options.perEvent = false;
  options.firstId = 5000;
  options.category = 2;
  options.priority = 4;
  options.name = "Feed.Cert";
  options.description = "From the feed";
  options.label = "riskware";
  options.advice = "uninstall";
  options.dataVersion = 20270102;
  // Read directly rather than through recordsOf, because the schema and dataVersion outside the
  // records are checked too. The line's `own name` must give way to options.name.
  std::vector<ImportEvent> events;
  std::vector<std::string> errors;
  readIndicators(ImportSource::kHashList, std::string(kCert) + " own name\n", "feed", events,
                 errors);
  EXPECT_EQ(jsonLine(importedRuleFile(events, options)),
            R"({"schema":2,"dataVersion":20270102,"records":[{"action":"add","id":5000,)"
            R"("category":2,"priority":4,"name":"Feed.Cert","description":"From the feed",)"
            R"("label":"riskware","advice":"uninstall","features":[{"kind":"CertMd5",)"
            R"("text":"2E50853F26F54503F043BE6D6FA0198E"}]}]})");
  // The certificate records are a rule file the tool reads as it stands.
  RuleFile read;
  std::string error;
  ASSERT_TRUE(parseRuleFile(nlohmann::json::parse(jsonLine(importedRuleFile(events, options))),
                            read, error))
      << error;
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0].id, 5000);
  EXPECT_EQ(read.records[0].category, 2);
  EXPECT_EQ(read.records[0].priority, 4);
  ASSERT_EQ(read.records[0].features.size(), 1u);
}

TEST(RulesImportTest, EveryIndicatorAtFaultIsNamedWithItsPlace) {
  struct Case {
    ImportSource source;
    const char* text;
    std::vector<std::string> errors;
  };
  const Case cases[] = {
      {ImportSource::kHashList,
       "abc name\n\n0123456789abcdef0123456789abcdef01234567\n",
       {"feed:1: \"abc\" is neither a certificate MD5 (32 hex digits) nor a package SHA-256 (64)",
        "feed:3: \"0123456789abcdef0123456789abcdef01234567\" is neither a certificate MD5 (32 "
        "hex digits) nor a package SHA-256 (64)"}},
      {ImportSource::kHashList,
       "2E50853F26F54503F043BE6D6FA0198G\n",
       {"feed:1: \"2E50853F26F54503F043BE6D6FA0198G\" is not a hex digest"}},
      {ImportSource::kCsv,
       "name,comment\na,b\n",
       {"feed:1: the header names no indicator column (sha256, md5, x509-fingerprint-md5, "
        "package, or type and value)"}},
      {ImportSource::kCsv,
       "md5,package\n\"a\nb\",x\n1234,com.x\nffff\n,com x\n",
       {"feed:2: \"a\\x0ab\" is not a hex digest",
        "feed:4: \"1234\" is not a CertMd5 digest of "
        "32 hex digits",
        "feed:5: \"ffff\" is not a CertMd5 digest of 32 hex digits",
        "feed:6: \"com x\" is not a package name"}},
      {ImportSource::kCsv, "md5\n\"open", {"feed: a quoted field does not end"}},
      {ImportSource::kMisp, "{\"Event\": ", {"feed: not JSON"}},
      {ImportSource::kMisp,
       R"({"Event": {"id": 9, "Attribute": [{"type": "sha256", "value": "abcd"}]}})",
       {"feed (event 9) attribute 1: \"abcd\" is not a PackageSha256 digest of 64 hex digits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<ImportEvent> events;
    std::vector<std::string> errors;
    readIndicators(c.source, c.text, "feed", events, errors);
    EXPECT_EQ(errors, c.errors);
  }
}

}  // namespace
}  // namespace kiln
