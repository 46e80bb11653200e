#include "database/database_writer.h"

#include "crypto/block_cipher.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <span>

namespace kiln {
namespace {

// Room before the records for the heads that frame them, whose widths depend on the count and
// the length known only at the end: the map of one entry, its key "amf", the byte list that holds
// the value, the struct and its list with the count. 22 bytes at most.
constexpr size_t kFrameRoom = 32;
// After the records: the struct end, the cipher's zero padding and its length word.
constexpr size_t kTailRoom = 1 + 3 + 4;
constexpr const char* kBodyKey = "amf";

void note(WriterChanges::Ids& ids, int32_t id) {
  if (ids.first.size() < WriterChanges::kShownIds) ids.first.push_back(id);
  ++ids.count;
}

}  // namespace

DatabaseWriter::DatabaseWriter(size_t expectedBytes) {
  reserve(kFrameRoom + std::max<size_t>(expectedBytes, 4096) + kTailRoom);
  length_ = kFrameRoom;
}

void DatabaseWriter::reserve(size_t capacity) {
  if (capacity <= capacity_) return;
  // Not value-initialised: pages of the reserve that are never written are never touched.
  std::unique_ptr<uint8_t[]> grown(new uint8_t[capacity]);
  if (length_ != 0) std::memcpy(grown.get(), image_.get(), length_);
  image_ = std::move(grown);
  capacity_ = capacity;
}

void DatabaseWriter::append(const uint8_t* data, size_t length) {
  if (capacity_ - length_ < length + kTailRoom) {
    reserve(std::max(capacity_ + capacity_ / 2, length_ + length + kTailRoom));
  }
  std::memcpy(image_.get() + length_, data, length);
  length_ += length;
}

void DatabaseWriter::encode(const MalwareRecord& record, Op op) {
  if (!entries_.empty() && entries_.back().id >= record.id) ascending_ = false;
  stream_.reset();
  stream_.writeStruct(record, 0);
  const std::span<const uint8_t> bytes = stream_.bytes();
  entries_.push_back(Entry{record.id, static_cast<uint32_t>(bytes.size()), length_, op});
  append(bytes.data(), bytes.size());
}

void DatabaseWriter::keep(const MalwareRecord& record) { encode(record, Op::kKeep); }

void DatabaseWriter::add(const MalwareRecord& record) { encode(record, Op::kAdd); }

void DatabaseWriter::remove(int32_t id) {
  ascending_ = false;
  entries_.push_back(Entry{id, 0, 0, Op::kRemove});
}

// Applies the entries of each id, in their order, to the records of that id, and copies the
// records left into an image in the order an update leaves them.
void DatabaseWriter::order(WriterChanges& changes) {
  std::vector<uint32_t> byId(entries_.size());
  for (size_t i = 0; i < byId.size(); ++i) byId[i] = static_cast<uint32_t>(i);
  // By id, the database's own records of an id before the update's, each in the order given.
  std::stable_sort(byId.begin(), byId.end(), [this](uint32_t a, uint32_t b) {
    const Entry& x = entries_[a];
    const Entry& y = entries_[b];
    if (x.id != y.id) return x.id < y.id;
    return x.op == Op::kKeep && y.op != Op::kKeep;
  });
  std::vector<uint32_t> live;
  std::vector<uint32_t> group;
  size_t bytes = 0;
  for (size_t at = 0; at < byId.size();) {
    const int32_t id = entries_[byId[at]].id;
    group.clear();
    for (; at < byId.size() && entries_[byId[at]].id == id; ++at) {
      const uint32_t index = byId[at];
      switch (entries_[index].op) {
        case Op::kKeep:
          group.push_back(index);
          break;
        case Op::kAdd:
          if (group.empty()) {
            note(changes.added, id);
            group.push_back(index);
          } else {
            note(changes.replaced, id);
            group.front() = index;
          }
          break;
        case Op::kRemove:
          if (group.empty()) {
            note(changes.absentDeletes, id);
          } else {
            note(changes.deleted, id);
            group.erase(group.begin());
          }
          break;
      }
    }
    for (const uint32_t index : group) bytes += entries_[index].length;
    live.insert(live.end(), group.begin(), group.end());
  }
  std::vector<uint32_t>().swap(byId);
  // The records in order, into an image of their own; the old one goes as soon as it is copied.
  std::unique_ptr<uint8_t[]> ordered(new uint8_t[kFrameRoom + bytes + kTailRoom]);
  size_t length = kFrameRoom;
  std::vector<Entry> kept;
  kept.reserve(live.size());
  for (const uint32_t index : live) {
    const Entry& entry = entries_[index];
    std::memcpy(ordered.get() + length, image_.get() + entry.offset, entry.length);
    kept.push_back(Entry{entry.id, entry.length, length, Op::kKeep});
    length += entry.length;
  }
  image_ = std::move(ordered);
  capacity_ = kFrameRoom + bytes + kTailRoom;
  length_ = length;
  entries_ = std::move(kept);
}

void DatabaseWriter::frame(uint64_t count) {
  const size_t records = length_ - kFrameRoom;
  TlvOutputStream list;
  list.writeHead(kTlvStructBegin, 0);
  list.writeHead(kTlvList, 0);
  list.writeInt32(static_cast<int32_t>(count), 0);
  const size_t valueLength = list.bytes().size() + records + 1;
  TlvOutputStream head;
  head.writeHead(kTlvMap, 0);
  head.writeInt32(1, 0);
  head.writeString(kBodyKey, 0);
  head.writeHead(kTlvSimpleList, 1);
  head.writeHead(kTlvInt8, 0);
  head.writeInt32(static_cast<int32_t>(valueLength), 0);
  const size_t prefix = head.bytes().size() + list.bytes().size();
  bodyStart_ = kFrameRoom - prefix;
  std::memcpy(image_.get() + bodyStart_, head.bytes().data(), head.bytes().size());
  std::memcpy(image_.get() + bodyStart_ + head.bytes().size(), list.bytes().data(),
              list.bytes().size());
  image_[length_] = static_cast<uint8_t>(kTlvStructEnd);  // the head of the struct's end, tag 0
  bodyLength_ = length_ + 1 - bodyStart_;
}

bool DatabaseWriter::inOrder() const {
  return ascending_ && std::none_of(entries_.begin(), entries_.end(),
                                    [](const Entry& e) { return e.op == Op::kRemove; });
}

int DatabaseWriter::finish(WriterChanges& changes) {
  changes = WriterChanges{};
  if (inOrder()) {
    for (const Entry& entry : entries_) {
      if (entry.op == Op::kAdd) note(changes.added, entry.id);
    }
  } else {
    order(changes);
  }
  changes.records = entries_.size();
  std::vector<Entry>().swap(entries_);
  // The heads, the count and the length of a database body are int32 values, and the cipher
  // frames less than 2 GiB.
  if (length_ + 1 > kMaxCipherPlainLength || changes.records > static_cast<uint64_t>(INT32_MAX)) {
    return kDbFailed;
  }
  frame(changes.records);
  finished_ = true;
  return kDbOk;
}

std::string_view DatabaseWriter::plainBody() const {
  if (!finished_) return {};
  return {reinterpret_cast<const char*>(image_.get() + bodyStart_), bodyLength_};
}

int DatabaseWriter::save(const std::string& path, const AmfHeader& header,
                         std::string_view passphrase) {
  if (!finished_) return kDbFailed;
  finished_ = false;
  uint8_t* body = image_.get() + bodyStart_;
  const int enciphered =
      encipherBlock(body, bodyLength_, reinterpret_cast<const uint8_t*>(passphrase.data()),
                    passphrase.size(), body, capacity_ - bodyStart_);
  if (enciphered <= 0) return kDbFailed;
  return writeDatabaseFile(path, header,
                           std::span<const uint8_t>(body, static_cast<size_t>(enciphered)));
}

}  // namespace kiln
