// FlatArray<T>: an array of plain values that either owns its elements (a vector, while a table is
// built) or views elements that live elsewhere and outlive it (the pages of a mapped file). Its
// readers see one contiguous run either way, so one reader serves a table built in memory and the
// same table mapped from a cache file.
//
// The building calls (push_back, assign, resize, ...) are for an owning array only. Copying an
// owning array copies its elements; copying a viewing one copies the view. A plain value: one
// thread builds it, then any number may read it.
//
// TextRef and TextList: strings held as (address, length) pairs under a TextSpace, so that a list
// built in memory (the addresses are the texts' own, in a space without bounds) and one read from
// a file (addresses are offsets from the mapping's start, bounded by its size) read alike. A text
// outside its space reads as the empty string.
#ifndef AMSCAN_BASE_FLAT_ARRAY_H_
#define AMSCAN_BASE_FLAT_ARRAY_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace kiln {

template <class T>
class FlatArray {
  static_assert(std::is_trivially_copyable_v<T>, "a FlatArray holds plain values");

 public:
  using value_type = T;
  FlatArray() = default;
  explicit FlatArray(std::vector<T> owned) : own_(std::move(owned)) { sync(); }
  FlatArray(const FlatArray& other) : own_(other.own_) {
    if (other.viewing_) {
      view(other.data_, other.size_);
    } else {
      sync();
    }
  }
  FlatArray& operator=(const FlatArray& other) {
    if (this != &other) *this = FlatArray(other);
    return *this;
  }
  FlatArray(FlatArray&& other) noexcept
      : own_(std::move(other.own_)),
        data_(other.data_),
        size_(other.size_),
        viewing_(other.viewing_) {
    other.clearView();
  }
  FlatArray& operator=(FlatArray&& other) noexcept {
    own_ = std::move(other.own_);
    data_ = other.data_;
    size_ = other.size_;
    viewing_ = other.viewing_;
    other.clearView();
    return *this;
  }
  ~FlatArray() = default;

  // Views the `size` elements at `data`, which must outlive the array; drops owned elements.
  void view(const T* data, size_t size) {
    std::vector<T>().swap(own_);
    data_ = data;
    size_ = size;
    viewing_ = true;
  }
  bool viewing() const { return viewing_; }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T* data() const { return data_; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  const T& front() const { return data_[0]; }
  const T& back() const { return data_[size_ - 1]; }
  std::span<const T> span() const { return {data_, size_}; }
  std::span<const uint8_t> bytes() const {
    return {reinterpret_cast<const uint8_t*>(data_), size_ * sizeof(T)};
  }

  // Building, on an owning array.
  T& operator[](size_t i) { return own_[i]; }
  typename std::vector<T>::iterator begin() { return own_.begin(); }
  typename std::vector<T>::iterator end() { return own_.end(); }
  T& back() { return own_.back(); }
  void push_back(const T& value) {
    own_.push_back(value);
    sync();
  }
  template <class... Args>
  void emplace_back(Args&&... args) {
    own_.emplace_back(std::forward<Args>(args)...);
    sync();
  }
  void assign(size_t count, const T& value) {
    own_.assign(count, value);
    sync();
  }
  void resize(size_t count) {
    own_.resize(count);
    sync();
  }
  void reserve(size_t count) {
    own_.reserve(count);
    sync();
  }
  void clear() {
    own_.clear();
    sync();
  }
  // Gives back the room an owning array holds past its elements (a viewing one is left alone).
  void shrinkToFit() {
    if (viewing_ || own_.capacity() == own_.size()) return;
    own_.shrink_to_fit();
    sync();
  }
  template <class It>
  void append(It first, It last) {
    own_.insert(own_.end(), first, last);
    sync();
  }
  void erase(typename std::vector<T>::iterator first, typename std::vector<T>::iterator last) {
    own_.erase(first, last);
    sync();
  }

 private:
  void sync() {
    data_ = own_.data();
    size_ = own_.size();
    viewing_ = false;
  }
  void clearView() {
    data_ = nullptr;
    size_ = 0;
    viewing_ = false;
  }

  std::vector<T> own_;
  const T* data_ = nullptr;
  size_t size_ = 0;
  bool viewing_ = false;
};

// Where a text lies in its TextSpace, and its length: twelve bytes, the place held as two 32-bit
// halves so that a list of them needs no padding (the lists of texts are among the largest arrays
// of an index).
struct TextRef {
  uint32_t atLow = 0;
  uint32_t atHigh = 0;
  uint32_t length = 0;

  static TextRef of(uint64_t at, uint32_t length) {
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(at >> 32), length};
  }
  uint64_t at() const { return uint64_t{atHigh} << 32 | atLow; }
};
static_assert(sizeof(TextRef) == 12);

// The texts of a table built in memory are at their own addresses (base 0, no limit); those of a
// mapped file at offsets from its first byte, below its size.
struct TextSpace {
  uintptr_t base = 0;
  uint64_t limit = UINT64_MAX;

  static TextRef refOf(std::string_view text) {
    return TextRef::of(
        text.empty() ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text.data())),
        static_cast<uint32_t>(text.size()));
  }
  std::string_view textOf(const TextRef& ref) const {
    const uint64_t at = ref.at();
    if (ref.length == 0 || at > limit || ref.length > limit - at) return {};
    return {reinterpret_cast<const char*>(base + static_cast<uintptr_t>(at)), ref.length};
  }
};

class TextList {
 public:
  size_t size() const { return refs_.size(); }
  bool empty() const { return refs_.empty(); }
  std::string_view operator[](size_t i) const { return space_.textOf(refs_[i]); }
  std::string_view front() const { return (*this)[0]; }
  void push_back(std::string_view text) { refs_.push_back(TextSpace::refOf(text)); }
  void reserve(size_t count) { refs_.reserve(count); }

  FlatArray<TextRef>& refs() { return refs_; }
  const FlatArray<TextRef>& refs() const { return refs_; }
  const TextSpace& space() const { return space_; }
  void setSpace(TextSpace space) { space_ = space; }

 private:
  FlatArray<TextRef> refs_;
  TextSpace space_;
};

}  // namespace kiln

#endif  // AMSCAN_BASE_FLAT_ARRAY_H_
