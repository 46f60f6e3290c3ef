#pragma once
// Free-form values: null, bool, integer (32 or 64 bits, kept apart so that a
// stored document reads back in the same width), double, time, text, list or
// map. A time comes only from a stored document (JSON has none) and goes back
// into one as a time.
//
// They hold what clients send as JSON, up to a stored document's 16 MiB, so
// they are kept small: a value takes 16 bytes, a text of up to 15 bytes sits
// in place, a list is one block of values and a map one block of entries kept
// sorted by key (a map entry takes 32 bytes). A map of four short fields
// costs about 2.5 times its JSON text, where nodes of std::map cost nine.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>

#include "model/time.h"

namespace fendal::model {

// Text of a free-form value or key: up to 15 bytes in place, longer on the
// heap.
class alignas(8) AnyText {
 public:
  AnyText() noexcept { b_[kFlag] = 0; }
  AnyText(std::string_view s);                                    // NOLINT
  AnyText(const std::string& s) : AnyText(std::string_view(s)) {}  // NOLINT
  AnyText(const char* s) : AnyText(std::string_view(s)) {}         // NOLINT
  AnyText(const AnyText& other) : AnyText(other.view()) {}
  AnyText(AnyText&& other) noexcept { Steal(other); }
  AnyText& operator=(const AnyText& other);
  AnyText& operator=(AnyText&& other) noexcept;
  ~AnyText() { Free(); }

  // A text of `n` bytes, written by fill(char*) in place.
  template <class Fill> static AnyText Make(size_t n, Fill&& fill) {
    AnyText t;
    fill(t.Allocate(n));
    return t;
  }

  const char* data() const;
  size_t size() const;
  bool empty() const { return size() == 0; }
  char operator[](size_t i) const { return data()[i]; }
  std::string_view view() const { return {data(), size()}; }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }

  friend bool operator==(const AnyText& a, std::string_view b) { return a.view() == b; }
  friend std::strong_ordering operator<=>(const AnyText& a, std::string_view b) { return a.view() <=> b; }

 private:
  friend class Any;
  static constexpr size_t kFlag = 15;
  static constexpr size_t kInline = 15;
  static constexpr unsigned char kLong = 0x80;  // pointer in bytes 0-7, length in 8-11
  // Byte 15: the length of an inline text (0-15), kLong, or (inside an Any)
  // the kind of a value that is not text.
  bool IsLong() const { return b_[kFlag] == kLong; }
  char* Allocate(size_t n);
  void Steal(AnyText& other) noexcept;
  void Free() noexcept;
  unsigned char b_[16];
};

class Any;

// A list of values: one pointer, to a block of exactly the values reserved.
class AnyList {
 public:
  AnyList() noexcept = default;
  AnyList(std::initializer_list<Any> items);
  AnyList(const AnyList& other);
  AnyList(AnyList&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  AnyList& operator=(const AnyList& other);
  AnyList& operator=(AnyList&& other) noexcept;
  ~AnyList();

  size_t size() const;
  bool empty() const { return size() == 0; }
  void reserve(size_t n);
  Any* begin();
  Any* end();
  const Any* begin() const;
  const Any* end() const;
  Any& operator[](size_t i);
  const Any& operator[](size_t i) const;
  Any& back();
  Any& emplace_back();
  void push_back(Any v);

  friend bool operator==(const AnyList& a, const AnyList& b);

  struct Block;  // the size, the room, then the values

 private:
  Block* block_ = nullptr;
};

// A map from text to value, kept sorted by key in byte order; of an
// initializer list's duplicate keys the first wins, as std::map's does.
class AnyMap {
 public:
  struct Entry;
  using iterator = Entry*;
  using const_iterator = const Entry*;

  AnyMap() noexcept = default;
  AnyMap(std::initializer_list<Entry> entries);
  AnyMap(const AnyMap& other);
  AnyMap(AnyMap&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  AnyMap& operator=(const AnyMap& other);
  AnyMap& operator=(AnyMap&& other) noexcept;
  ~AnyMap();

  size_t size() const;
  bool empty() const { return size() == 0; }
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;
  iterator find(std::string_view key);
  const_iterator find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != end(); }
  // Throws std::out_of_range for a missing key.
  const Any& at(std::string_view key) const;
  // The value under `key`, inserted as null when missing.
  Any& operator[](std::string_view key);
  iterator erase(const_iterator at);

  // For builders that take entries in any order: Append adds an entry at the
  // end without looking, and Sort puts the entries back in order, the last of
  // duplicate keys winning. Nothing else may be called between the two.
  void reserve(size_t n);
  Any& Append(AnyText key);
  void Sort();

  friend bool operator==(const AnyMap& a, const AnyMap& b);

  struct Block;  // the size, the room, then the entries

 private:
  iterator Insert(const_iterator at, AnyText key);
  Block* block_ = nullptr;
};

class alignas(8) Any {
 public:
  enum class Kind : unsigned char { kNull = 0x81, kBool, kInt32, kInt64, kDouble, kTime, kText, kList, kMap };

  Any() noexcept { raw_[kKindByte] = static_cast<unsigned char>(Kind::kNull); }
  Any(std::nullptr_t) noexcept : Any() {}                       // NOLINT
  Any(bool b) noexcept { Put(Kind::kBool, b); }                  // NOLINT
  Any(int32_t i) noexcept { Put(Kind::kInt32, i); }              // NOLINT
  Any(int64_t i) noexcept { Put(Kind::kInt64, i); }              // NOLINT
  Any(double d) noexcept { Put(Kind::kDouble, d); }              // NOLINT
  Any(Time t) noexcept { Put(Kind::kTime, t); }                  // NOLINT
  Any(AnyText s) { new (raw_) AnyText(std::move(s)); }           // NOLINT
  Any(const std::string& s) : Any(AnyText(s)) {}                 // NOLINT
  Any(const char* s) : Any(AnyText(s)) {}                        // NOLINT
  Any(AnyList l) noexcept;                                       // NOLINT
  Any(AnyMap m) noexcept;                                        // NOLINT
  Any(const Any& other);
  Any(Any&& other) noexcept;
  Any& operator=(const Any& other);
  Any& operator=(Any&& other) noexcept;
  ~Any() { Destroy(); }

  Kind kind() const;
  bool IsNull() const { return kind() == Kind::kNull; }
  // The value when it is of type T (bool, int32_t, int64_t, double, Time,
  // AnyText, AnyList, AnyMap), else nullptr.
  template <class T> const T* Get() const;
  template <class T> T* Get() {
    static_assert(!std::is_same_v<T, Time>, "a time is read in place, never changed there");
    return const_cast<T*>(static_cast<const Any*>(this)->Get<T>());
  }
  template <class T> bool Is() const { return Get<T>() != nullptr; }

  // Default text rendering: text unchanged, numbers in decimal (doubles in the
  // shortest form that reads back to the same value), bools true/false, times
  // as RFC 3339 text (as JSON writes them), null as "<nil>", lists as [a b]
  // and maps as map[k:v] with sorted keys.
  std::string ToText() const;

  // The same kind and the same value (a double NaN equals nothing).
  friend bool operator==(const Any& a, const Any& b);

 private:
  static constexpr size_t kKindByte = AnyText::kFlag;
  template <class T> void Put(Kind k, T v) noexcept;
  void Destroy() noexcept;
  void Steal(Any& other) noexcept;
  // Bytes 0-14 hold the value, byte 15 its kind; a text lies over all 16
  // bytes as an AnyText, whose byte 15 (0-15 or kLong) marks it as text.
  unsigned char raw_[16];
};

struct AnyMap::Entry {
  AnyText first;
  Any second;
};

inline Any& AnyList::operator[](size_t i) { return begin()[i]; }
inline const Any& AnyList::operator[](size_t i) const { return begin()[i]; }
inline Any& AnyList::back() { return end()[-1]; }

inline Any::Kind Any::kind() const {
  const unsigned char k = raw_[kKindByte];
  return k <= AnyText::kInline || k == AnyText::kLong ? Kind::kText : static_cast<Kind>(k);
}

template <class T> void Any::Put(Kind k, T v) noexcept {
  new (raw_) T(v);
  raw_[kKindByte] = static_cast<unsigned char>(k);
}

template <class T> const T* Any::Get() const {
  constexpr Kind want = [] {
    if constexpr (std::is_same_v<T, bool>) return Kind::kBool;
    else if constexpr (std::is_same_v<T, int32_t>) return Kind::kInt32;
    else if constexpr (std::is_same_v<T, int64_t>) return Kind::kInt64;
    else if constexpr (std::is_same_v<T, double>) return Kind::kDouble;
    else if constexpr (std::is_same_v<T, Time>) return Kind::kTime;
    else if constexpr (std::is_same_v<T, AnyText>) return Kind::kText;
    else if constexpr (std::is_same_v<T, AnyList>) return Kind::kList;
    else {
      static_assert(std::is_same_v<T, AnyMap>, "not a type of free-form value");
      return Kind::kMap;
    }
  }();
  return kind() == want ? std::launder(reinterpret_cast<const T*>(raw_)) : nullptr;
}

// Whether a double holds `i` exactly: every integer up to 2^53 in size, and
// those beyond it that it can write.
inline bool DoubleHoldsExactly(int64_t i) {
  // long double holds every int64 exactly.
  return static_cast<long double>(static_cast<double>(i)) == static_cast<long double>(i);
}

static_assert(sizeof(AnyText) == 16 && sizeof(Any) == 16 && sizeof(AnyMap::Entry) == 32);
// A time is held in place: its members end before the kind byte, which lies
// in its padding (so a time is only ever read in place, never assigned to).
static_assert(offsetof(Time, nanos) + sizeof(Time::nanos) <= 15 && std::is_trivially_copyable_v<Time>);

}  // namespace fendal::model
