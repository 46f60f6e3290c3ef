#pragma once
// In-memory stand-ins for the record contracts, for the tests of the handlers,
// the locators and the metrics streams: records in insertion order (as a
// collection lists them), the calls received, and failures a test makes them
// answer. MemoryDAO implements the operations the contracts share (without
// `override`, so a contract that lacks one simply does not use it); a
// contract with further operations gets a small subclass below, and
// FakeStores holds one fake of every kind. Every access
// holds the lock of the test's Faults (or the fake's own): the handlers' on
// their threads, and the test's own between calls, which the fixture's
// channel (support/ordered_channel.h) orders with the handlers'.
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dao/contracts.h"
#include "dao/errors.h"
#include "dao/stores.h"
#include "model/model.h"
#include "support/faults.h"
#include "util/id.h"
#include "util/md5.h"

namespace fendal::fakes {

// The times the fakes stamp on what they store.
inline const model::Time kCreatedAt = model::Time::FromUnix(1700000000);
inline const model::Time kUpdatedAt = model::Time::FromUnix(1700000100);
inline const model::Time kDeletedAt = model::Time::FromUnix(1700000200);

// A chassis with the links the locators follow.
inline model::Chassis MakeChassis(std::string id, std::string parent = "", std::string facility = "",
                                  std::string team = "") {
  model::Chassis c;
  c.ID = std::move(id);
  c.ParentChassisID = std::move(parent);
  c.FacilityID = std::move(facility);
  c.OwnerTeamID = std::move(team);
  return c;
}

template <class Contract, class T = typename Contract::Record, class F = typename Contract::Filter>
class MemoryDAO : public Contract, protected Locked {
 public:
  using Locked::Locked;

  std::vector<T> records;
  std::vector<std::string> calls;  // "Create", "FindByID x", "DeleteSoftlyByID x by y", ...
  std::optional<F> last_filter;
  dao::Projection last_projection;
  // Runs before every operation, outside the lock (to hold a call up).
  std::function<void()> on_call;
  // Whether FindAllWhere lists soft-deleted records (the kind's store decides).
  bool lists_deleted = false;

  // A new stored record with that id, for the test to fill in.
  T& Add(const std::string& id) {
    records.emplace_back();
    records.back().ID = id;
    return records.back();
  }
  // Stores the record, in place of the one with its id.
  void Put(T record) {
    std::lock_guard lock(mu_);
    if (T* stored = Find(record.ID)) *stored = std::move(record);
    else records.push_back(std::move(record));
  }
  // Stores only the records with these ids, and forgets the calls.
  void Reset(const std::vector<std::string>& ids) {
    records.clear();
    calls.clear();
    for (const auto& id : ids) Add(id);
  }
  T* Get(const std::string& id) { return Find(id); }
  // How often the operation `op` ("Update", "FindByID", ...) was called.
  int Count(std::string_view op) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(), [op](const std::string& c) {
      return std::string_view(c).substr(0, c.find(' ')) == op;
    }));
  }
  // Makes every call of the operation `op` fail with `err`, or with `id`
  // ("FindByID", "C") only its calls for that id; an empty error heals it.
  void Fail(const std::string& op, Error err, const std::string& id = "") {
    std::lock_guard lock(mu_);
    const std::string key = id.empty() ? op : op + " " + id;
    if (err) failures_[key] = std::move(err);
    else failures_.erase(key);
  }
  void FailFind(const std::string& id, Error err) { Fail("FindByID", std::move(err), id); }
  void FailList(Error err) { Fail("FindAllWhere", std::move(err)); }

  Error Create(const Context&, T& record) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("Create")) return err;
    if (record.ID.empty()) record.ID = NewID();
    if (Find(record.ID)) return Error::New("E11000 duplicate key error collection index: _id_ dup key");
    record.CreatedAt = kCreatedAt;
    records.push_back(record);
    return {};
  }

  Result<T> FindByID(const Context&, const std::string& id) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("FindByID", id)) return err;
    if (T* r = Find(id)) return *r;
    return dao::ErrNotFound;
  }

  Result<std::vector<T>> FindAllWhere(const Context&, const F& filter, const dao::Projection& projection) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    last_filter = filter;
    last_projection = projection;
    if (Error err = Enter("FindAllWhere")) return err;
    std::vector<T> out;
    for (const T& r : records) {
      if constexpr (requires { r.DeletedAt; })
        if (r.DeletedAt && !lists_deleted) continue;
      if constexpr (requires { filter.IDs; })
        if (!filter.IDs.empty() && std::find(filter.IDs.begin(), filter.IDs.end(), r.ID) == filter.IDs.end()) continue;
      out.push_back(r);
    }
    return out;
  }

  Error Update(const Context&, T& record) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("Update", record.ID)) return err;
    T* stored = Find(record.ID);
    if (!stored) return dao::ErrNotFound;
    record.UpdatedAt = kUpdatedAt;
    *stored = record;
    return {};
  }

  Error DeleteSoftlyByID(const Context&, const std::string& id, const std::string& deleted_by_user_id) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("DeleteSoftlyByID", id, " by " + deleted_by_user_id)) return err;
    T* r = Find(id);
    if (!r) return dao::ErrNotFound;
    if constexpr (requires { r->DeletedAt; }) r->DeletedAt = kDeletedAt;
    if constexpr (requires { r->DeletedByUserID; }) r->DeletedByUserID = deleted_by_user_id;
    return {};
  }

  // Removes the record.
  Error DeleteByID(const Context&, const std::string& id) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("DeleteByID", id)) return err;
    for (auto it = records.begin(); it != records.end(); ++it)
      if (it->ID == id) {
        records.erase(it);
        return {};
      }
    return dao::ErrNotFound;
  }

 protected:
  T* Find(const std::string& id) {
    for (T& r : records)
      if (r.ID == id) return &r;
    return nullptr;
  }
  // With the lock held: records the call, and answers the failure armed for
  // it on this fake, or for the next such call on any fake of the test.
  Error Enter(const std::string& op, const std::string& id = "", const std::string& more = "") {
    calls.push_back(id.empty() ? op : op + " " + id + more);
    if (auto it = failures_.find(op + " " + id); !id.empty() && it != failures_.end()) return it->second;
    if (auto it = failures_.find(op); it != failures_.end()) return it->second;
    return faults_->Take(op);
  }
  // The ancestors of `id` through `parent_of`, outermost first, then `id`.
  Result<std::vector<std::string>> Ancestry(const std::string& id, std::string (*parent_of)(const T&)) {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("FindAncestry", id)) return err;
    std::vector<std::string> up;
    std::set<std::string> seen{id};
    std::string at = id;
    // At most 20 levels beyond the first, a loop followed once, as the store does.
    for (int level = 0; level <= 20; ++level) {
      T* r = Find(at);
      if (!r) break;
      std::string parent = parent_of(*r);
      if (parent.empty() || !seen.insert(parent).second) break;
      up.push_back(parent);
      at = parent;
    }
    std::vector<std::string> out(up.rbegin(), up.rend());
    out.push_back(id);
    return out;
  }

 private:
  std::map<std::string, Error> failures_;
};

// The contracts with operations beyond the shared ones. Those the tests do
// not need answer "unsupported".
class FakeUsersDAO : public MemoryDAO<dao::UsersDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<model::User> FindByEmail(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  Result<model::User> FindByUsername(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
};

class FakeApiKeysDAO : public MemoryDAO<dao::ApiKeysDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<model::ApiKey> FindByKey(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
};

class FakeSshKeysDAO : public MemoryDAO<dao::SshKeysDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<model::SshKey> FindByFingerprint(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
};

class FakeChassesDAO : public MemoryDAO<dao::ChassesDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<std::vector<std::string>> FindAncestry(const Context&, const std::string& id) override {
    return Ancestry(id, [](const model::Chassis& c) { return c.ParentChassisID; });
  }
};

class FakeFacilitiesDAO : public MemoryDAO<dao::FacilitiesDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<std::vector<std::string>> FindAncestry(const Context&, const std::string& id) override {
    return Ancestry(id, [](const model::Facility& f) { return f.ParentFacilityID; });
  }
};

// A device is found by its agent; Unreserve clears a stored device's
// reservation and UpdateConfigID writes its configuration only, each recorded
// as "<operation> <id>".
class FakeDevicesDAO : public MemoryDAO<dao::DevicesDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<model::Device> FindByAgentID(const Context&, const std::string& agent_id) override {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("FindByAgentID", agent_id)) return err;
    for (const auto& d : records)
      if (d.AgentID == agent_id) return d;
    return dao::ErrNotFound;
  }
  Result<model::Device> FindByMacAddr(const Context&, const std::vector<std::string>&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> FindByPlanIDAndReserve(const Context&, const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> FindBySerialNumber(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Device> Unreserve(const Context&, const std::string& id) override {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("Unreserve", id)) return err;
    model::Device* d = Find(id);
    if (!d) return dao::ErrNotFound;
    d->ReservedAt.reset();
    d->ReservedByServiceInstanceID.clear();
    d->ReservedByUserID.clear();
    return *d;
  }
  Error UpdateConfigID(const Context&, const std::string& id, const std::string& config_id) override {
    RunHook(on_call);
    std::lock_guard lock(mu_);
    if (Error err = Enter("UpdateConfigID", id)) return err;
    model::Device* d = Find(id);
    if (!d) return dao::ErrNotFound;
    d->ConfigID = config_id;
    d->UpdatedAt = kUpdatedAt;
    return {};
  }
};

using FakeTeamsDAO = MemoryDAO<dao::TeamsDAO>;

// Configurations, unique by their content key as in the store.
class FakeConfigsDAO : public dao::ConfigsDAO, protected Locked {
 public:
  using Locked::Locked;
  // Runs at the start of Create, outside the lock (another caller winning a race).
  std::function<void()> before_create;
  std::atomic<int> creates{0};

  std::vector<model::Config> All() {
    std::lock_guard lock(mu_);
    return configs_;
  }
  Error Create(const Context&, model::Config& config) override {
    RunHook(before_create);
    ++creates;
    std::lock_guard lock(mu_);
    for (const auto& c : configs_)
      if (c.Hash == config.Hash) return Error::New("E11000 duplicate key error index: hash_1");
    if (config.ID.empty()) config.ID = NewID();
    config.CreatedAt = model::Time::Now();
    configs_.push_back(config);
    return {};
  }
  Error DeleteSoftlyByID(const Context&, const std::string&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
  Result<model::Config> FindByHash(const Context&, const model::Bytes& hash) override {
    std::lock_guard lock(mu_);
    for (const auto& c : configs_)
      if (c.Hash && *c.Hash == hash) return c;
    return dao::ErrNotFound;
  }
  Result<model::Config> FindByID(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    for (const auto& c : configs_)
      if (c.ID == id) return c;
    return dao::ErrNotFound;
  }

 private:
  std::vector<model::Config> configs_;
};

// One record per device, replaced whole by an upsert, as in the store.
template <class Base, class T>
class FakeUpsertDAO : public Base, protected Locked {
 public:
  using Locked::Locked;
  Result<T> FindByID(const Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return dao::ErrNotFound;
    return it->second;
  }
  Error Upsert(const Context&, T& record) override {
    if (record.ID.empty()) return Error::New("A device id is required");
    std::lock_guard lock(mu_);
    record.UpdatedAt = model::Time::Now();
    records_[record.ID] = record;
    return {};
  }

 private:
  std::map<std::string, T> records_;
};
using FakeRedfishComputerSystemsDAO = FakeUpsertDAO<dao::RedfishComputerSystemsDAO, model::RedfishComputerSystem>;
using FakeRedfishEthernetInterfacesDAO =
    FakeUpsertDAO<dao::RedfishEthernetInterfacesDAO, model::RedfishEthernetInterfaces>;

// Files with their contents; the list query matches as the store does (the
// digest given wins over the contents given).
class FakeFilesDAO : public dao::FilesDAO, protected Locked {
 public:
  using Locked::Locked;
  struct Stored {
    model::FileInfo info;
    model::Bytes contents;
  };
  std::function<void()> on_call;
  Error create_failure;
  std::atomic<int> creates{0};

  std::vector<Stored> All() {
    std::lock_guard lock(mu_);
    return files_;
  }
  void Put(model::FileInfo info, model::Bytes contents) {
    std::lock_guard lock(mu_);
    info.Size = static_cast<uint32_t>(contents.size());
    files_.push_back({std::move(info), std::move(contents)});
  }

  Error Create(const Context&, model::FileInfo& info, const model::Bytes& contents) override {
    Enter();
    ++creates;
    std::lock_guard lock(mu_);
    if (create_failure) return create_failure;
    if (info.ID.empty()) info.ID = NewID();
    info.Size = static_cast<uint32_t>(contents.size());
    Stored stored{info, contents};
    stored.info.CreatedAt = model::Time::Now();
    files_.push_back(std::move(stored));
    return {};
  }
  // An upload gathers its contents and stores them through Create when
  // committed; `uploads_open` counts those started and not yet dropped.
  std::atomic<int> uploads_open{0};
  Result<std::unique_ptr<dao::FileUpload>> StartUpload(const Context&) override {
    Enter();
    ++uploads_open;
    return std::unique_ptr<dao::FileUpload>(new Upload(this));
  }
  Error DeleteByID(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  Result<std::vector<model::FileInfo>> FindAllWhere(const Context&, const dao::FileInfoFilter& filter) override {
    Enter();
    std::lock_guard lock(mu_);
    model::Bytes digest = !filter.Hash.empty() ? filter.Hash
                          : !filter.Contents.empty() ? MD5Digest(filter.Contents)
                                                     : model::Bytes{};
    std::vector<model::FileInfo> out;
    for (const Stored& f : files_) {
      if (!filter.IDs.empty() && std::find(filter.IDs.begin(), filter.IDs.end(), f.info.ID) == filter.IDs.end())
        continue;
      if (!digest.empty() && MD5Digest(f.contents) != digest) continue;
      if (filter.Filename && f.info.Filename != *filter.Filename) continue;
      if (filter.Length && f.info.Size != *filter.Length) continue;
      out.push_back(f.info);
    }
    return out;
  }
  Result<model::FileInfo> FindByID(const Context&, const std::string& id) override {
    Enter();
    std::lock_guard lock(mu_);
    for (const Stored& f : files_)
      if (f.info.ID == id) return f.info;
    return dao::ErrNotFound;
  }
  // A download hands out the contents in pieces of `download_piece` bytes;
  // with `read_failure` set, the read after `reads_before_failure` pieces
  // fails with it.
  size_t download_piece = 65536;
  Error read_failure;
  int reads_before_failure = 0;
  Result<std::unique_ptr<dao::FileDownload>> StartDownload(const Context&, const std::string& id) override {
    Enter();
    std::lock_guard lock(mu_);
    for (const Stored& f : files_)
      if (f.info.ID == id) return std::unique_ptr<dao::FileDownload>(new Download(this, f.contents));
    return Error::New("file with given parameters not found");
  }

 private:
  class Upload final : public dao::FileUpload {
   public:
    explicit Upload(FakeFilesDAO* files) : files_(files) {}
    ~Upload() override { --files_->uploads_open; }
    Error Write(const Context&, std::span<const uint8_t> data) override {
      contents_.insert(contents_.end(), data.begin(), data.end());
      return {};
    }
    const model::Bytes& Digest() override {
      if (digest_.empty()) digest_ = MD5Digest(contents_);
      return digest_;
    }
    Error Commit(const Context& ctx, model::FileInfo& info) override { return files_->Create(ctx, info, contents_); }

   private:
    FakeFilesDAO* files_;
    model::Bytes contents_, digest_;
  };

  class Download final : public dao::FileDownload {
   public:
    Download(FakeFilesDAO* files, model::Bytes contents) : files_(files), contents_(std::move(contents)) {}
    Result<model::Bytes> Next(const Context&) override {
      std::lock_guard lock(files_->mu_);
      if (files_->read_failure && reads_ == files_->reads_before_failure) return files_->read_failure;
      ++reads_;
      const size_t n = std::min(files_->download_piece, contents_.size() - at_);
      model::Bytes piece(contents_.begin() + static_cast<std::ptrdiff_t>(at_),
                         contents_.begin() + static_cast<std::ptrdiff_t>(at_ + n));
      at_ += n;
      return piece;
    }

   private:
    FakeFilesDAO* files_;
    model::Bytes contents_;
    size_t at_ = 0;
    int reads_ = 0;
  };

  void Enter() { RunHook(on_call); }
  std::vector<Stored> files_;
};

// The fake of each contract: MemoryDAO, or the subclass above for a contract
// with more operations; NoFake for the kinds no handler test reaches.
struct NoFake {
  explicit NoFake(Faults*) {}
};
template <class Contract>
struct FakeOf {
  using type = MemoryDAO<Contract>;
};
#define FENDAL_FAKE_OF(Contract, ...) \
  template <>                         \
  struct FakeOf<dao::Contract> {      \
    using type = __VA_ARGS__;         \
  };
FENDAL_FAKE_OF(ActionsDAO, NoFake)
FENDAL_FAKE_OF(AgentActionsDAO, NoFake)
FENDAL_FAKE_OF(StripeCheckoutSessionsDAO, NoFake)
FENDAL_FAKE_OF(UsersDAO, FakeUsersDAO)
FENDAL_FAKE_OF(ApiKeysDAO, FakeApiKeysDAO)
FENDAL_FAKE_OF(SshKeysDAO, FakeSshKeysDAO)
FENDAL_FAKE_OF(ChassesDAO, FakeChassesDAO)
FENDAL_FAKE_OF(FacilitiesDAO, FakeFacilitiesDAO)
FENDAL_FAKE_OF(DevicesDAO, FakeDevicesDAO)
FENDAL_FAKE_OF(ConfigsDAO, FakeConfigsDAO)
FENDAL_FAKE_OF(FilesDAO, FakeFilesDAO)
FENDAL_FAKE_OF(RedfishComputerSystemsDAO, FakeRedfishComputerSystemsDAO)
FENDAL_FAKE_OF(RedfishEthernetInterfacesDAO, FakeRedfishEthernetInterfacesDAO)
FENDAL_FAKE_OF(InvitesDAO, MemoryDAO<dao::InvitesDAO, model::Invite, dao::InviteFilter>)
FENDAL_FAKE_OF(SubscriptionsDAO, MemoryDAO<dao::SubscriptionsDAO, model::Subscription, dao::SubscriptionFilter>)
#undef FENDAL_FAKE_OF
template <class Contract>
using FakeFor = typename FakeOf<Contract>::type;

// The fake as the store of its contract; none for NoFake.
template <class Contract, class Fake>
Contract* AsStore(Fake& fake) {
  if constexpr (std::is_base_of_v<Contract, Fake>) return &fake;
  else return nullptr;
}
// A record under `id` in a fake that keeps records in order.
template <class Fake>
void AddRecord(Fake& fake, const std::string& id) {
  if constexpr (requires { fake.Add(id); }) fake.Add(id);
}

// A fake of every kind, made from the kinds list and named after the kind's
// store (users, chasses, redfish_computer_systems, ...), all on one Faults.
struct FakeStores {
  Faults faults;
#define FENDAL_FAKE_MEMBER(Type, name, Stores, stores, Keeper) FakeFor<dao::Stores##DAO> stores{&faults};
  FENDAL_RECORD_KINDS(FENDAL_FAKE_MEMBER)
#undef FENDAL_FAKE_MEMBER

  // The fakes as stores (none for a kind without one).
  dao::Stores Borrowed() {
    dao::Stores s;
#define FENDAL_FAKE_STORE(Type, name, Stores, stores, Keeper) s.stores##_dao = AsStore<dao::Stores##DAO>(stores);
    FENDAL_RECORD_KINDS(FENDAL_FAKE_STORE)
#undef FENDAL_FAKE_STORE
    return s;
  }
  // One record under `id` in every fake that keeps records in order, so
  // that look-ups before a step succeed.
  void StoreEverywhere(const std::string& id) {
#define FENDAL_FAKE_ADD(Type, name, Stores, stores, Keeper) AddRecord(stores, id);
    FENDAL_RECORD_KINDS(FENDAL_FAKE_ADD)
#undef FENDAL_FAKE_ADD
  }
};

}  // namespace fendal::fakes
