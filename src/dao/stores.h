#pragma once
// The aggregate of every store the service works with: one member per record
// kind, made from the kinds list (model/kinds.h) and named after the kind's
// store (devices_dao, chasses_dao, files_dao, ...), and the live-state, token
// and metrics stores. `Hold` says how a member holds its store: Stores borrows
// them (what the service object and the tests are given), OwnedStores owns
// them (what the application keeps).
#include <memory>

#include "dao/contracts.h"
#include "dao/metrics_dao.h"
#include "model/kinds.h"

namespace fendal::dao {

template <template <class> class Hold>
struct StoresOf {
#define FENDAL_STORE_MEMBER(Type, name, Stores, stores, Keeper) Hold<Stores##DAO> stores##_dao{};
  FENDAL_RECORD_KINDS(FENDAL_STORE_MEMBER)
#undef FENDAL_STORE_MEMBER
  Hold<StateDAO> state_dao{};
  Hold<TokensDAO> tokens_dao{};
  // None when no metrics store is configured; its calls answer UNAVAILABLE then.
  Hold<MetricsDAO> metrics_dao{};
};

template <class T>
using Borrowed = T*;
template <class T>
using Owned = std::unique_ptr<T>;

using Stores = StoresOf<Borrowed>;
using OwnedStores = StoresOf<Owned>;

// The member that holds the store of kind T (a model type):
// StoreOf<model::Device>(stores) is stores.devices_dao.
template <class T>
struct StoreMember;
#define FENDAL_STORE_OF(Type, name, Stores, stores, Keeper)              \
  template <>                                                           \
  struct StoreMember<model::Type> {                                     \
    template <template <class> class Hold>                              \
    static Hold<Stores##DAO>& In(StoresOf<Hold>& s) { return s.stores##_dao; } \
  };
FENDAL_RECORD_KINDS(FENDAL_STORE_OF)
#undef FENDAL_STORE_OF

template <class T, template <class> class Hold>
auto& StoreOf(StoresOf<Hold>& s) {
  return StoreMember<T>::In(s);
}

// What `owned` holds, borrowed.
inline Stores Borrow(const OwnedStores& owned) {
  Stores s;
#define FENDAL_BORROW(Type, name, Stores, stores, Keeper) s.stores##_dao = owned.stores##_dao.get();
  FENDAL_RECORD_KINDS(FENDAL_BORROW)
#undef FENDAL_BORROW
  s.state_dao = owned.state_dao.get();
  s.tokens_dao = owned.tokens_dao.get();
  s.metrics_dao = owned.metrics_dao.get();
  return s;
}

}  // namespace fendal::dao
