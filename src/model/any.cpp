/*
 * Implements a free-form value, which is null, a scalar, a time, a text, a list or a map, held in
 * a small byte array with a kind byte. Short texts stay inside the object, while long texts, lists
 * and maps own one heap block each, and a move hands that block over by copying bytes and
 * resetting the source. Lists and maps share the block code, and nested values are copied,
 * compared, destroyed and printed by recursion. Map lookups use binary search, so entries added
 * with Append need a Sort before the first lookup.
 */
#include "model/any.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>
#include <utility>

#include "model/time_text.h"
#include "model/types.h"

namespace fendal::model {

// ---------------------------------------------------------------- AnyText

AnyText::AnyText(std::string_view s) {
  // Makes this a valid empty text first, since Allocate is skipped for empty input. The skip also
  // keeps a null data pointer away from memcpy.
  b_[kFlag] = 0;
  if (!s.empty()) std::memcpy(Allocate(s.size()), s.data(), s.size());
}

// Returns the place where the caller must write n bytes. It does not release an earlier buffer, so
// it may only be called on a text that owns none.
char* AnyText::Allocate(size_t n) {
  if (n <= kInline) {
    b_[kFlag] = static_cast<unsigned char>(n);
    return reinterpret_cast<char*>(b_);
  }
  // The length of a long text is stored in 32 bits.
  if (n > UINT32_MAX) throw std::length_error("free-form text too long");
  char* p = static_cast<char*>(::operator new(n));
  const uint32_t len = static_cast<uint32_t>(n);
  std::memcpy(b_, &p, sizeof p);
  std::memcpy(b_ + 8, &len, sizeof len);
  // Set last, after the allocation has succeeded, so the flag never announces a pointer that is
  // not there.
  b_[kFlag] = kLong;
  return p;
}

AnyText& AnyText::operator=(const AnyText& other) {
  // The copy is made before the old text is released, so a failed allocation leaves this text
  // unchanged.
  if (this != &other) *this = AnyText(other);
  return *this;
}

AnyText& AnyText::operator=(AnyText&& other) noexcept {
  if (this != &other) {
    Free();
    Steal(other);
  }
  return *this;
}

// Overwrites b_ without freeing, so the caller must have released any buffer held here. Zeroing
// the other flag turns the source into an empty inline text, which leaves the buffer with one
// owner.
void AnyText::Steal(AnyText& other) noexcept {
  std::memcpy(b_, other.b_, sizeof b_);
  other.b_[kFlag] = 0;
}

void AnyText::Free() noexcept {
  if (!IsLong()) return;
  char* p;
  std::memcpy(&p, b_, sizeof p);
  ::operator delete(p);
  // Makes a second Free do nothing.
  b_[kFlag] = 0;
}

// For a short text the pointer leads into this object, so it stops being valid when the object
// goes away. The bytes have no terminating zero; use size() with it.
const char* AnyText::data() const {
  if (!IsLong()) return reinterpret_cast<const char*>(b_);
  const char* p;
  std::memcpy(&p, b_, sizeof p);
  return p;
}

size_t AnyText::size() const {
  if (!IsLong()) return b_[kFlag];
  uint32_t len;
  std::memcpy(&len, b_ + 8, sizeof len);
  return len;
}

// ---------------------------------------------------------------- blocks

namespace {

// The header of a block of items; the items follow it.
struct BlockHeader {
  uint32_t size;
  uint32_t cap;
};

// Blocks of `cap` items of T behind a header B; made with the global operator
// new, so that whatever counts the heap sees them.
template <class B, class T> struct Blocks {
  // Items start right after the header of two 32-bit counts, 8 bytes in, so T must not need
  // stricter alignment than that.
  static T* Items(B* b) { return reinterpret_cast<T*>(b + 1); }

  static B* Make(size_t cap) {
    if (cap > UINT32_MAX) throw std::length_error("free-form value too large");
    auto* b = static_cast<B*>(::operator new(sizeof(B) + cap * sizeof(T)));
    b->size = 0;
    b->cap = static_cast<uint32_t>(cap);
    return b;
  }
  static void Free(B* b) noexcept {
    if (!b) return;
    // Only the first size items were constructed; the room up to cap is raw memory.
    std::destroy_n(Items(b), b->size);
    ::operator delete(b);
  }
  // Capacity is not copied: 5 items in a block for 8 give a block for exactly 5, and an empty
  // block gives null.
  static B* Copy(B* from) {
    if (!from || from->size == 0) return nullptr;
    B* b = Make(from->size);
    const T* src = Items(from);
    try {
      // Size grows with each finished item, so if the third copy throws, size is 2 and Free
      // destroys just those two.
      for (; b->size < from->size; ++b->size) new (Items(b) + b->size) T(src[b->size]);
    } catch (...) {
      Free(b);
      throw;
    }
    return b;
  }
  // Room for at least `n` items, moving what is held.
  static void Grow(B** at, size_t n) {
    B* old = *at;
    if (old && old->cap >= n) return;
    // Allocates before touching the old block, so a failure here leaves the container as it was.
    // Once the items have moved, pointers and references into the old block are invalid.
    B* b = Make(n);
    if (old) {
      for (uint32_t i = 0; i < old->size; ++i) new (Items(b) + i) T(std::move(Items(old)[i]));
      b->size = old->size;
      Free(old);
    }
    *at = b;
  }
  // Room for one more, doubling.
  static void GrowForOne(B** at) {
    const size_t size = *at ? (*at)->size : 0;
    if (*at && (*at)->cap > size) return;
    // Starts at 4 and then doubles: 4, 8, 16. A copied block holding exactly 1 item also goes to
    // 4, as 1 * 2 is less.
    Grow(at, std::max<size_t>(4, size * 2));
  }
};

}  // namespace

// Adds nothing to the header, but separate types stop a list's block from being handed to the
// map's code, whose items have another size.
struct AnyList::Block : BlockHeader {};
struct AnyMap::Block : BlockHeader {};

namespace {
using ListBlocks = Blocks<AnyList::Block, Any>;
using MapBlocks = Blocks<AnyMap::Block, AnyMap::Entry>;
}  // namespace

// ---------------------------------------------------------------- AnyList

AnyList::AnyList(std::initializer_list<Any> items) {
  reserve(items.size());
  for (const Any& v : items) push_back(v);
}

AnyList::AnyList(const AnyList& other) : block_(ListBlocks::Copy(other.block_)) {}

AnyList& AnyList::operator=(const AnyList& other) {
  // Copying before releasing also lets the source be a list nested inside this one.
  if (this != &other) *this = AnyList(other);
  return *this;
}

AnyList& AnyList::operator=(AnyList&& other) noexcept {
  if (this != &other) {
    ListBlocks::Free(block_);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

AnyList::~AnyList() { ListBlocks::Free(block_); }

size_t AnyList::size() const { return block_ ? block_->size : 0; }
Any* AnyList::begin() { return block_ ? ListBlocks::Items(block_) : nullptr; }
// Without a block, begin() and end() are both null, so loops over an empty list run zero times.
Any* AnyList::end() { return block_ ? ListBlocks::Items(block_) + block_->size : nullptr; }
const Any* AnyList::begin() const { return const_cast<AnyList*>(this)->begin(); }
const Any* AnyList::end() const { return const_cast<AnyList*>(this)->end(); }

void AnyList::reserve(size_t n) {
  // Without this, Grow would allocate a block with no room for items when none exists yet.
  if (n == 0) return;
  ListBlocks::Grow(&block_, n);
}

// Adds a null value and returns it for filling in. The reference lasts only until the list next
// grows.
Any& AnyList::emplace_back() {
  ListBlocks::GrowForOne(&block_);
  return *new (ListBlocks::Items(block_) + block_->size++) Any();
}

// Takes the value by copy, so pushing an element of this same list still works when growth moves
// the block.
void AnyList::push_back(Any v) { emplace_back() = std::move(v); }

bool operator==(const AnyList& a, const AnyList& b) { return std::equal(a.begin(), a.end(), b.begin(), b.end()); }

// ---------------------------------------------------------------- AnyMap

AnyMap::AnyMap(std::initializer_list<Entry> entries) {
  reserve(entries.size());
  // The first of duplicate keys wins: {"a", 1}, {"a", 2} keeps 1. Sort does the opposite and keeps
  // the last.
  for (const Entry& e : entries)
    if (!contains(e.first)) (*this)[e.first] = e.second;
}

AnyMap::AnyMap(const AnyMap& other) : block_(MapBlocks::Copy(other.block_)) {}

AnyMap& AnyMap::operator=(const AnyMap& other) {
  if (this != &other) *this = AnyMap(other);
  return *this;
}

AnyMap& AnyMap::operator=(AnyMap&& other) noexcept {
  if (this != &other) {
    MapBlocks::Free(block_);
    block_ = std::exchange(other.block_, nullptr);
  }
  return *this;
}

AnyMap::~AnyMap() { MapBlocks::Free(block_); }

size_t AnyMap::size() const { return block_ ? block_->size : 0; }
AnyMap::iterator AnyMap::begin() { return block_ ? MapBlocks::Items(block_) : nullptr; }
AnyMap::iterator AnyMap::end() { return block_ ? MapBlocks::Items(block_) + block_->size : nullptr; }
AnyMap::const_iterator AnyMap::begin() const { return const_cast<AnyMap*>(this)->begin(); }
AnyMap::const_iterator AnyMap::end() const { return const_cast<AnyMap*>(this)->end(); }

namespace {
bool KeyBefore(const AnyMap::Entry& e, std::string_view key) { return e.first.view() < key; }
}  // namespace

// Finds the first key not less than the wanted one, then checks that it is equal. Wrong results
// follow if the entries are not in order.
AnyMap::const_iterator AnyMap::find(std::string_view key) const {
  const_iterator at = std::lower_bound(begin(), end(), key, KeyBefore);
  return at != end() && at->first.view() == key ? at : end();
}

AnyMap::iterator AnyMap::find(std::string_view key) {
  return const_cast<iterator>(static_cast<const AnyMap*>(this)->find(key));
}

const Any& AnyMap::at(std::string_view key) const {
  const_iterator it = find(key);
  if (it == end()) throw std::out_of_range("AnyMap::at: no such key");
  return it->second;
}

// Adds a null value for a missing key, where at() throws. With keys "a" and "c", "d" takes the
// quick path to the end, while "b" is searched for and inserted at index 1. Adding may move the
// block and invalidate earlier references.
Any& AnyMap::operator[](std::string_view key) {
  // Keys in order (a document read back) go at the end without a search.
  if (!empty() && end()[-1].first.view() < key) return Insert(end(), AnyText(key))->second;
  iterator at = std::lower_bound(begin(), end(), key, KeyBefore);
  if (at != end() && at->first.view() == key) return at->second;
  return Insert(at, AnyText(key))->second;
}

// The caller must pass the position that keeps keys in order, and a key not yet present; neither
// is checked.
AnyMap::iterator AnyMap::Insert(const_iterator at, AnyText key) {
  // Kept as an index because growing may move the block and leave the iterator dangling.
  const size_t pos = at ? static_cast<size_t>(at - begin()) : 0;
  MapBlocks::GrowForOne(&block_);
  Entry* items = MapBlocks::Items(block_);
  // Builds an empty entry at the end so the shift has a constructed target. Inserting "b" at 1
  // between "a" and "c" raises size to 3, moves "c" from 1 to 2 and fills slot 1.
  new (items + block_->size) Entry();
  ++block_->size;
  std::move_backward(items + pos, items + block_->size - 1, items + block_->size);
  items[pos].first = std::move(key);
  items[pos].second = Any();
  return items + pos;
}

// The position must be an entry, not end(). Later entries shift down one place, and the result
// points at the one after the erased entry, or at end().
AnyMap::iterator AnyMap::erase(const_iterator at) {
  iterator it = const_cast<iterator>(at);
  std::move(it + 1, end(), it);
  std::destroy_at(end() - 1);
  --block_->size;
  return it;
}

void AnyMap::reserve(size_t n) {
  if (n == 0) return;
  MapBlocks::Grow(&block_, n);
}

// Does no search and no ordering, so duplicates may pile up until Sort removes them.
Any& AnyMap::Append(AnyText key) {
  MapBlocks::GrowForOne(&block_);
  Entry* e = new (MapBlocks::Items(block_) + block_->size++) Entry();
  e->first = std::move(key);
  return e->second;
}

void AnyMap::Sort() {
  auto before = [](const Entry& a, const Entry& b) { return a.first.view() < b.first.view(); };
  auto not_before = [&](const Entry& a, const Entry& b) { return !before(a, b); };
  // An equal neighbour counts as out of order too, so duplicates are not missed. A map without a
  // block also leaves here, before block_ is used.
  if (std::adjacent_find(begin(), end(), not_before) == end()) return;  // in order, no duplicates
  // Must be stable: equal keys keep the order they were appended in, so the last of a run is the
  // newest. Appending b=1, a=2, b=3 sorts to a=2, b=1, b=3 and ends as a=2, b=3.
  std::stable_sort(begin(), end(), before);
  // Of each run of equal keys keep the last.
  Entry* out = begin();
  for (Entry* it = begin(); it != end(); ++it) {
    if (it + 1 != end() && it[1].first.view() == it->first.view()) continue;
    if (out != it) *out = std::move(*it);
    ++out;
  }
  const size_t kept = static_cast<size_t>(out - begin());
  // Runs before size is lowered, because end() is computed from size.
  std::destroy(out, end());
  block_->size = static_cast<uint32_t>(kept);
}

// Compares entries pairwise, so maps filled in different orders are equal as long as both are
// sorted.
bool operator==(const AnyMap& a, const AnyMap& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const AnyMap::Entry& x, const AnyMap::Entry& y) { return x.first == y.first && x.second == y.second; });
}

// ---------------------------------------------------------------- Any

Any::Any(AnyList l) noexcept {
  raw_[kKindByte] = static_cast<unsigned char>(Kind::kList);
  new (raw_) AnyList(std::move(l));
}

Any::Any(AnyMap m) noexcept {
  raw_[kKindByte] = static_cast<unsigned char>(Kind::kMap);
  new (raw_) AnyMap(std::move(m));
}

Any::Any(const Any& other) {
  switch (other.kind()) {
    // No kind byte is written here, unlike for lists and maps, so the bytes AnyText itself writes
    // must be enough for kind() to report a text.
    case Kind::kText: new (raw_) AnyText(*other.Get<AnyText>()); return;
    case Kind::kList:
      new (raw_) AnyList(*other.Get<AnyList>());
      raw_[kKindByte] = static_cast<unsigned char>(Kind::kList);
      return;
    case Kind::kMap:
      new (raw_) AnyMap(*other.Get<AnyMap>());
      raw_[kKindByte] = static_cast<unsigned char>(Kind::kMap);
      return;
    // Null, numbers, booleans and times own nothing, so copying the bytes, kind included, is a
    // full copy.
    default: std::memcpy(raw_, other.raw_, sizeof raw_);
  }
}

// Grow has no recovery for a move that fails halfway, so this must stay noexcept.
Any::Any(Any&& other) noexcept { Steal(other); }

Any& Any::operator=(const Any& other) {
  // The copy is complete before the old value is destroyed, so a value can be assigned from one of
  // its own children.
  if (this != &other) *this = Any(other);
  return *this;
}

Any& Any::operator=(Any&& other) noexcept {
  if (this != &other) {
    Destroy();
    Steal(other);
  }
  return *this;
}

// Every kind is moved by its bytes: the text, list and map hold only their
// pointer, and the source is left null.
void Any::Steal(Any& other) noexcept {
  std::memcpy(raw_, other.raw_, sizeof raw_);
  other.raw_[kKindByte] = static_cast<unsigned char>(Kind::kNull);
}

// Leaves the value null, so destroying it again does nothing.
void Any::Destroy() noexcept {
  switch (kind()) {
    case Kind::kText: std::destroy_at(Get<AnyText>()); break;
    case Kind::kList: std::destroy_at(Get<AnyList>()); break;
    case Kind::kMap: std::destroy_at(Get<AnyMap>()); break;
    default: break;
  }
  raw_[kKindByte] = static_cast<unsigned char>(Kind::kNull);
}

bool operator==(const Any& a, const Any& b) {
  // Numbers are not converted: an int32 1 differs from an int64 1 and from a double 1.0.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Any::Kind::kNull: return true;
    case Any::Kind::kBool: return *a.Get<bool>() == *b.Get<bool>();
    case Any::Kind::kInt32: return *a.Get<int32_t>() == *b.Get<int32_t>();
    case Any::Kind::kInt64: return *a.Get<int64_t>() == *b.Get<int64_t>();
    // NaN is not equal to itself, so a value containing one is not equal to its own copy.
    case Any::Kind::kDouble: return *a.Get<double>() == *b.Get<double>();
    case Any::Kind::kTime: return *a.Get<Time>() == *b.Get<Time>();
    case Any::Kind::kText: return *a.Get<AnyText>() == *b.Get<AnyText>();
    case Any::Kind::kList: return *a.Get<AnyList>() == *b.Get<AnyList>();
    case Any::Kind::kMap: return *a.Get<AnyMap>() == *b.Get<AnyMap>();
  }
  return false;
}

namespace {

// Appends to one shared string while recursing, giving for example map[a:1 b:[x y]]. Texts are not
// quoted, so a list of "a b" and a list of "a" and "b" both print as [a b], and the output cannot
// be read back reliably.
void AppendText(const Any& v, std::string* out) {
  switch (v.kind()) {
    case Any::Kind::kNull: out->append("<nil>"); return;
    case Any::Kind::kBool: out->append(*v.Get<bool>() ? "true" : "false"); return;
    case Any::Kind::kInt32: out->append(std::to_string(*v.Get<int32_t>())); return;
    case Any::Kind::kInt64: out->append(std::to_string(*v.Get<int64_t>())); return;
    case Any::Kind::kDouble: out->append(FloatText(*v.Get<double>())); return;
    case Any::Kind::kTime: {
      const Time& t = *v.Get<Time>();
      std::string text = FormatRFC3339Nano(t);
      // Years RFC 3339 cannot write still differ from each other.
      out->append(text.empty() ? std::to_string(t.seconds) + "s" : text);
      return;
    }
    case Any::Kind::kText: out->append(v.Get<AnyText>()->view()); return;
    case Any::Kind::kList: {
      const AnyList& l = *v.Get<AnyList>();
      out->push_back('[');
      for (size_t i = 0; i < l.size(); ++i) {
        if (i) out->push_back(' ');
        AppendText(l[i], out);
      }
      out->push_back(']');
      return;
    }
    case Any::Kind::kMap: {
      out->append("map[");
      bool first = true;
      // Walks the entries in stored order, so a sorted map prints the same text however it was
      // filled.
      for (const auto& [k, val] : *v.Get<AnyMap>()) {
        if (!first) out->push_back(' ');
        first = false;
        out->append(k.view());
        out->push_back(':');
        AppendText(val, out);
      }
      out->push_back(']');
      return;
    }
  }
}

}  // namespace

std::string Any::ToText() const {
  std::string out;
  AppendText(*this, &out);
  return out;
}

}  // namespace fendal::model
