#pragma once
// Owning handles for C library objects: a unique_ptr whose deleter is the
// library's own destroy function, so no object needs a hand-written wrapper
// and no path can forget to destroy one.
//
//   using Collection = Handle<mongoc_collection_t, mongoc_collection_destroy>;
//   Collection c(mongoc_database_get_collection(db, "devices"));
#include <memory>

namespace fendal {

template <auto Destroy>
struct HandleDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    if (p) Destroy(p);
  }
};

template <class T, auto Destroy>
using Handle = std::unique_ptr<T, HandleDeleter<Destroy>>;

}  // namespace fendal
