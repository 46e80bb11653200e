#include "database/record_table.h"

#include "codec/tlv_output_stream.h"
#include "database/feature_rule.h"
#include "tools/fixtures/scan_fixture.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kiln {
namespace {

using testing::featureBlob;

std::vector<MalwareRecord> sampleRecords() {
  MalwareRecord a;
  a.id = 7;
  a.number1 = 1;
  a.category = 3;
  a.number3 = -40000;
  a.number4 = 300;
  a.text5 = "Trojan.Sample";
  a.text6 = std::string(300, 'd');
  a.features = {{1001, featureBlob(PackageName{{"com.evil", "com.worse"}})},
                {1234, Bytes{1, 2, 3}},
                {1006, featureBlob(ZipEntry{"assets/x", -1, "3F2A"})}};
  a.text8 = "text eight";
  a.priority = 9;
  a.text10 = std::string("ten\0ten", 7);
  MalwareRecord b;
  b.id = -3;
  MalwareRecord c = a;
  c.id = 8;
  c.features = {{1007, featureBlob(ConstantString{{"k1", ""}})}};
  return {b, a, c, b};
}

std::string bodyOf(const std::vector<MalwareRecord>& records) {
  std::string body;
  EXPECT_EQ(encodeDatabaseBody(records, body), kDbOk);
  return body;
}

// Bytes as a list of int8 fields, each with its own head, as a reader also accepts them.
void writeBytesOneByOne(TlvOutputStream& out, const Bytes& bytes, uint8_t tag) {
  out.writeHead(kTlvList, tag);
  out.writeInt32(static_cast<int32_t>(bytes.size()), 0);
  // The cast makes bytes from 0x80 up negative, so 0xFF is written as -1 and stays within int8;
  // without it the value would be 255.
  for (const uint8_t b : bytes) out.writeInt32(static_cast<int8_t>(b), 0);
}

// The optional tags 8..10 written for the records at even positions only: a record without them
// must not keep what the one before it held. With `oneByOne`, the blobs and the body's value are
// written as lists of int8 fields.
std::string bodyWithOptionalTagsOnEvenRecords(const std::vector<MalwareRecord>& records,
                                              bool oneByOne = false) {
  TlvOutputStream value;
  value.writeHead(kTlvStructBegin, 0);
  value.writeHead(kTlvList, 0);
  value.writeInt32(static_cast<int32_t>(records.size()), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    const MalwareRecord& r = records[i];
    value.writeHead(kTlvStructBegin, 0);
    // The index in this array is the tag written below, so the order of the members is part of the
    // layout.
    const int32_t numbers[] = {r.id, r.number1, r.category, r.number3, r.number4};
    for (uint8_t tag = 0; tag < 5; ++tag) value.writeInt32(numbers[tag], tag);
    value.writeString(r.text5, 5);
    value.writeString(r.text6, 6);
    value.writeHead(kTlvList, 7);
    value.writeInt32(static_cast<int32_t>(r.features.size()), 0);
    for (const FeatureHeader& f : r.features) {
      value.writeHead(kTlvStructBegin, 0);
      value.writeInt32(f.type, 0);
      if (oneByOne) {
        writeBytesOneByOne(value, f.blob, 1);
      } else {
        value.writeBytes(f.blob, 1);
      }
      value.writeHead(kTlvStructEnd, 0);
    }
    // With sampleRecords, positions 0 and 2 get these tags. Record 3 then follows one with
    // priority 9 and filled texts, and must still decode to the defaults.
    if (i % 2 == 0) {
      value.writeString(r.text8, 8);
      value.writeInt32(r.priority, 9);
      value.writeString(r.text10, 10);
    }
    value.writeHead(kTlvStructEnd, 0);
  }
  value.writeHead(kTlvStructEnd, 0);
  TlvOutputStream packet;
  // Writes the one-entry map by hand, key under tag 0 and value under tag 1, since writeBytesMap
  // takes the value as whole bytes and leaves no room for the list form.
  if (oneByOne) {
    packet.writeHead(kTlvMap, 0);
    packet.writeInt32(1, 0);
    packet.writeString("amf", 0);
    writeBytesOneByOne(packet, value.toBytes(), 1);
  } else {
    packet.writeBytesMap({{"amf", value.toBytes()}}, 0);
  }
  const Bytes bytes = packet.toBytes();
  return std::string(bytes.begin(), bytes.end());
}

// The table decodes exactly the bodies decodeDatabaseBody decodes, to the same records, and
// leaves the table alone on failure.
void expectSameAsRecords(const std::string& body) {
  // decodeDatabaseBody is the reference here: its return code is the expected one, whatever it is,
  // so callers need not say whether a body is valid.
  std::vector<MalwareRecord> records;
  const int expected = decodeDatabaseBody(body, records);
  RecordTable table;
  table.append(MalwareRecord{});  // kept on failure
  // A copy, because a successful decodeRecordTable empties the string it is given, while callers
  // use the same body again.
  std::string owned = body;
  // A failed ASSERT leaves only this helper, so the loops in the tests go on with their next body.
  ASSERT_EQ(decodeRecordTable(owned, table), expected);
  if (expected != kDbOk) {
    ASSERT_EQ(table.size(), 1u);
    EXPECT_EQ(table.record(0), MalwareRecord{});
    return;
  }
  EXPECT_TRUE(owned.empty());  // released
  // The record appended before decoding must be gone by now: success replaces the table's contents
  // and does not add to them.
  ASSERT_EQ(table.size(), records.size());
  EXPECT_EQ(table.records(), records);
  for (size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(table.id(i), records[i].id);
    EXPECT_EQ(table.category(i), records[i].category);
    EXPECT_EQ(table.priority(i), records[i].priority);
    ASSERT_EQ(table.featureCount(i), records[i].features.size());
    for (size_t j = 0; j < records[i].features.size(); ++j) {
      EXPECT_EQ(table.featureType(i, j), records[i].features[j].type);
      const std::span<const uint8_t> blob = table.featureBlob(i, j);
      // The blob is copied into Bytes because std::span has no operator==.
      EXPECT_EQ(Bytes(blob.begin(), blob.end()), records[i].features[j].blob);
    }
  }
}

TEST(RecordTableTest, DecodesTheBodiesTheRecordDecoderDecodesToTheSameRecords) {
  const std::vector<MalwareRecord> records = sampleRecords();
  const std::string valid = bodyOf(records);
  // The "another key" body swaps "amf" for a key of the same length, so the lengths around it
  // still hold and only the key differs.
  const struct {
    const char* name;
    std::string body;
  } cases[] = {
      {"records", valid},
      {"no records", bodyOf({})},
      {"optional tags on every other record", bodyWithOptionalTagsOnEvenRecords(records)},
      {"blobs and value byte by byte", bodyWithOptionalTagsOnEvenRecords(records, true)},
      {"empty", ""},
      {"cut short", valid.substr(0, valid.size() / 2)},
      {"another key", bodyOf({}).replace(bodyOf({}).find("amf"), 3, "amg")},
      {"garbage", std::string(64, '\x5a')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectSameAsRecords(c.body);
  }
}

TEST(RecordTableTest, AgreesWithTheRecordDecoderOnDamagedBodies) {
  const std::string valids[] = {bodyWithOptionalTagsOnEvenRecords(sampleRecords()),
                                bodyWithOptionalTagsOnEvenRecords(sampleRecords(), true)};
  // The fixed seed gives the same sequence on every run, so a failing round can be repeated from
  // the number in the trace.
  std::mt19937 random(14);
  for (int round = 0; round < 800; ++round) {
    const std::string& valid = valids[round % 2];
    std::string body = valid;
    // One to three bytes are overwritten, and every fifth round also cuts the body, possibly to
    // nothing. Round 10, for instance, takes the first body, overwrites two bytes and then cuts
    // it. A new byte may equal the old one, so a round can leave the body valid.
    const int flips = 1 + round % 3;
    for (int k = 0; k < flips; ++k) {
      body[random() % body.size()] = static_cast<char>(random());
    }
    if (round % 5 == 0) body.resize(random() % body.size());
    SCOPED_TRACE(round);
    expectSameAsRecords(body);
  }
}

// A body of the records written by `write` (each from its struct begin to its struct end).
std::string bodyOfRecords(int32_t count, const std::function<void(TlvOutputStream&)>& write) {
  TlvOutputStream value;
  value.writeHead(kTlvStructBegin, 0);
  value.writeHead(kTlvList, 0);
  value.writeInt32(count, 0);
  write(value);
  value.writeHead(kTlvStructEnd, 0);
  TlvOutputStream packet;
  packet.writeBytesMap({{"amf", value.toBytes()}}, 0);
  const Bytes bytes = packet.toBytes();
  return std::string(bytes.begin(), bytes.end());
}

// The struct begin and the required fields 0 to 7 of `r`, as the encoder writes them.
void writeRecordStart(TlvOutputStream& out, const MalwareRecord& r) {
  out.writeHead(kTlvStructBegin, 0);
  const int32_t numbers[] = {r.id, r.number1, r.category, r.number3, r.number4};
  for (uint8_t tag = 0; tag < 5; ++tag) out.writeInt32(numbers[tag], tag);
  out.writeString(r.text5, 5);
  out.writeString(r.text6, 6);
  out.writeStructList(r.features, 7);
}

// `levels` struct begins: the first under tag 7 again (a repeated tag, which a reader skips), the
// others under tag 0 inside it.
void writeNest(TlvOutputStream& out, int levels) {
  out.writeHead(kTlvStructBegin, 7);
  for (int level = 1; level < levels; ++level) out.writeHead(kTlvStructBegin, 0);
}

void writeEnds(TlvOutputStream& out, int count) {
  for (int i = 0; i < count; ++i) out.writeHead(kTlvStructEnd, 0);
}

// A record lies three levels deep in a body (MalwareData, its list, the record), so a field it
// holds can be skipped only when nested at most 61 levels: at the 62nd the codec's depth limit
// stops the skip where it stands, and the reader goes on inside the nest. The record decoder
// then reads a priority of -90 from the innermost level and never reaches the advice text behind
// the nest. The table read its records again from depth 0, skipped the whole nest, and reported
// priority 0 and that advice text; now every read of a record starts where the decoder's does.
TEST(RecordTableTest, ReadsTheFieldsANestedFieldLeavesInReachAsTheRecordDecoderDoes) {
  constexpr int kSkippable = kTlvMaxDepth - 3;
  MalwareRecord first = sampleRecords()[1];
  MalwareRecord second = sampleRecords()[2];
  const struct {
    const char* name;
    int levels;
    int32_t count;  // records in the list
    int32_t priority;
    std::string advice;
  } cases[] = {
      {"nest just within reach", kSkippable, 1, 0, "advice"},
      {"nest one level too deep", kSkippable + 1, 1, -90, ""},
      {"nest one level too deep, a second record behind it", kSkippable + 1, 2, -90, ""},
      // Stopped two levels further out than a read from depth 0 would stop, the decoder skips
      // the two innermost levels whole.
      {"nest too deep for a read from depth 0 too", kTlvMaxDepth, 1, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = bodyOfRecords(c.count, [&](TlvOutputStream& out) {
      writeRecordStart(out, first);
      writeNest(out, c.levels);
      out.writeInt32(-90, 9);  // in the innermost level
      // With a second record the first ends at the innermost level's end, where the decoder
      // stands once its skip was stopped.
      writeEnds(out, c.count == 2 ? 1 : c.levels);
      if (c.count == 2) out.write(second, 0);
      out.writeString("advice", 10);
      writeEnds(out, 1);
    });
    std::vector<MalwareRecord> records;
    ASSERT_EQ(decodeDatabaseBody(body, records), kDbOk);
    ASSERT_EQ(records.size(), static_cast<size_t>(c.count));
    EXPECT_EQ(records[0].priority, c.priority);
    EXPECT_EQ(records[0].text10, c.advice);
    if (c.count == 2) {
      EXPECT_EQ(records[1], second);
    }
    std::string owned = body;
    RecordTable table;
    ASSERT_EQ(decodeRecordTable(owned, table), kDbOk);
    EXPECT_EQ(table.priority(0), c.priority);
    EXPECT_EQ(table.recordFields(0).text10, c.advice);
    expectSameAsRecords(body);
  }
}

// The other ways a reader of records could part from the decoder: integers in narrower widths
// (sign-extended) or as zero fields, a tag repeated (the first counts), optional fields present in
// one record only, and fields of unknown tags out of order inside the struct.
TEST(RecordTableTest, ReadsNarrowIntegersRepeatedTagsAndOptionalFieldsAsTheRecordDecoderDoes) {
  const MalwareRecord record = sampleRecords()[1];
  const struct {
    const char* name;
    std::function<void(TlvOutputStream&)> tail;  // after field 7 of the first record
    int32_t priority;
    std::string advice;
  } cases[] = {
      {"int8 priority", [](TlvOutputStream& out) { out.writeInt32(-90, 9); }, -90, ""},
      {"int16 priority", [](TlvOutputStream& out) { out.writeInt32(-200, 9); }, -200, ""},
      {"int32 priority", [](TlvOutputStream& out) { out.writeInt32(-40000, 9); }, -40000, ""},
      {"zero field priority", [](TlvOutputStream& out) { out.writeHead(kTlvZero, 9); }, 0, ""},
      {"repeated priority",
       [](TlvOutputStream& out) {
         out.writeInt32(-90, 9);
         out.writeInt32(5, 9);
         out.writeString("advice", 10);
       },
       -90, "advice"},
      {"unknown tag between",
       [](TlvOutputStream& out) {
         out.writeInt32(-90, 9);
         out.writeString("unknown", 3);
         out.writeString("advice", 10);
       },
       -90, "advice"},
      {"no optional fields", [](TlvOutputStream&) {}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = bodyOfRecords(2, [&](TlvOutputStream& out) {
      writeRecordStart(out, record);
      c.tail(out);
      writeEnds(out, 1);
      out.write(record, 0);  // the next record holds every optional field
    });
    std::string owned = body;
    RecordTable table;
    ASSERT_EQ(decodeRecordTable(owned, table), kDbOk);
    ASSERT_EQ(table.size(), 2u);
    EXPECT_EQ(table.priority(0), c.priority);
    EXPECT_EQ(table.recordFields(0).text10, c.advice);
    EXPECT_EQ(table.record(1), record);
    expectSameAsRecords(body);
  }
}

TEST(RecordTableTest, AppendedRecordsComeBackEqual) {
  RecordTable table;
  const std::vector<MalwareRecord> records = sampleRecords();
  for (const MalwareRecord& record : records) table.append(record);
  EXPECT_EQ(table.records(), records);
  EXPECT_EQ(table.record(1), records[1]);
  // Record 1 is the one with three features, so the comparison shows that recordFields leaves them
  // out and keeps all other fields.
  MalwareRecord fields = records[1];
  fields.features.clear();
  EXPECT_EQ(table.recordFields(1), fields);
}

// Records appended after a body's, its blobs written as int8 fields (copied past the arena's
// end), read back with every feature in place: the body's records within the body's value, the
// appended ones to the arena's end.
TEST(RecordTableTest, RecordsAppendedAfterABodyKeepEveryFeature) {
  const std::vector<MalwareRecord> records = sampleRecords();
  for (const bool oneByOne : {false, true}) {
    SCOPED_TRACE(oneByOne ? "blobs as int8 fields" : "blobs in place");
    std::string body = bodyWithOptionalTagsOnEvenRecords(records, oneByOne);
    std::vector<MalwareRecord> expected;
    ASSERT_EQ(decodeDatabaseBody(body, expected), kDbOk);
    RecordTable table;
    ASSERT_EQ(decodeRecordTable(body, table), kDbOk);
    for (const MalwareRecord& record : records) {
      table.append(record);
      expected.push_back(record);
    }
    ASSERT_EQ(table.size(), expected.size());
    EXPECT_EQ(table.records(), expected);
    std::vector<RecordTable::FeatureSpan> features;
    for (size_t i = 0; i < expected.size(); ++i) {
      table.features(i, features);
      ASSERT_EQ(features.size(), expected[i].features.size());
      for (size_t j = 0; j < features.size(); ++j) {
        EXPECT_EQ(features[j].type, expected[i].features[j].type);
        EXPECT_EQ(Bytes(features[j].blob.begin(), features[j].blob.end()),
                  expected[i].features[j].blob);
      }
    }
    table.features(expected.size(), features);  // past the end
    EXPECT_TRUE(features.empty());
  }
}

// The cause of a body that does not fill a table is a code set where decoding stopped; the
// database operations see kDbFailed for each, as before.
TEST(RecordTableTest, ReadRecordTableNamesWhyABodyDoesNotDecode) {
  const std::string valid = bodyOf(sampleRecords());
  const struct {
    const char* name;
    std::string body;
    RecordTableCode code;
  } cases[] = {
      {"records", valid, RecordTableCode::kOk},
      {"another key", bodyOf({}).replace(bodyOf({}).find("amf"), 3, "amg"),
       RecordTableCode::kNoBodyEntry},
      {"empty", "", RecordTableCode::kDoesNotDecode},
      {"cut short", valid.substr(0, valid.size() / 2), RecordTableCode::kDoesNotDecode},
      {"garbage", std::string(64, '\x5a'), RecordTableCode::kDoesNotDecode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string body = c.body;
    RecordTable table;
    const RecordTableStatus status = readRecordTable(body, table);
    EXPECT_EQ(status.code(), c.code);
    EXPECT_EQ(status.message().empty(), status.ok());
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(table.size(), status.ok() ? sampleRecords().size() : 0u);
    std::string again = c.body;
    RecordTable other;
    EXPECT_EQ(decodeRecordTable(again, other), recordTableResult(status));
    EXPECT_EQ(recordTableResult(status), status.ok() ? kDbOk : kDbFailed);
  }
}

// A record the codec cannot write is refused with its cause, not taken for a lack of memory, and
// leaves the table as it was.
TEST(RecordTableTest, RecordTooLongToEncodeIsRefusedWithTheTableUnchanged) {
  RecordTable table;
  const std::vector<MalwareRecord> records = sampleRecords();
  ASSERT_TRUE(table.add(records[1]).ok());
  MalwareRecord tooLong = records[2];
  tooLong.text6.assign(kTlvMaxStringSize + 1, 'x');
  const RecordTableStatus refused = table.add(tooLong);
  EXPECT_EQ(refused.code(), RecordTableCode::kCannotEncode);
  EXPECT_EQ(refused.message(),
            "invalid string size, tag: 6, size: " + std::to_string(kTlvMaxStringSize + 1));
  EXPECT_THROW(table.append(tooLong), std::length_error);
  ASSERT_TRUE(table.add(records[0]).ok());
  EXPECT_EQ(table.records(), (std::vector<MalwareRecord>{records[1], records[0]}));
  EXPECT_EQ(table.featureCount(0), records[1].features.size());
  EXPECT_EQ(table.featureCount(1), records[0].features.size());
}

}  // namespace
}  // namespace kiln
