/*
 * Lets locators and handlers run against maps and vectors in the process instead of a database. A
 * test seeds records with Put and plants errors; the code under test then calls the contract
 * methods. In the shared template these run the test's hook before taking the lock, then look for
 * a planted error, and only then touch the records. Records are copied in and out, so changing a
 * returned record has no effect until it is written back. Configurations, files and upserted
 * records keep their own storage, because they are matched by hash, by contents or by device id.
 */
#pragma once
// In-memory stand-ins for the record contracts the locators, the chassis,
// device and facility handlers and the metrics streams read: records in a map
// by id, failures to inject per id, and ancestry queries that follow parent
// links as the store does (at most 20 levels beyond the first, a loop followed
// once). Each fake holds its lock, or the one the fakes of a test share
// (Faults::mu), for every access; the test's own settings and reads between
// calls are ordered with the handlers by the fixture's channel
// (fakes/ordered_channel.h).
#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "dao/errors.h"
#include "model/accounts.h"
#include "model/automation.h"
#include "model/redfish.h"
#include "model/inventory.h"
#include "util/id.h"
#include "util/md5.h"
#include "unit/fakes/faults.h"

namespace fendal::fakes {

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

// Base is a record contract that names its Record and Filter types; the record needs an ID and the
// created, updated and deleted times. The inherited Locked constructors decide whether a fake has
// a lock of its own or shares one.
template <class Base>
class MemoryDAO : public Base, protected Locked {
 public:
  using T = typename Base::Record;
  using F = typename Base::Filter;
  using Locked::Locked;

  // Stores the record as it stands, replacing one with the same id: no hook, no count, no planted
  // error and no new timestamps.
  void Put(T record) {
    std::lock_guard lock(mu_);
    // std::move is only a cast here; the key is copied from record.ID before the assignment
    // empties the record.
    records_[record.ID] = std::move(record);
  }
  // Makes FindByID of that id fail with `err` (an empty error heals it).
  void FailFind(const std::string& id, Error err) {
    std::lock_guard lock(mu_);
    // FindByID takes the mere presence of an entry as a failure, so healing must erase the entry
    // and not store an empty error.
    if (err) find_failures_[id] = std::move(err);
    else find_failures_.erase(id);
  }
  // Makes every FindAllWhere fail with `err`.
  void FailList(Error err) {
    std::lock_guard lock(mu_);
    list_failure_ = std::move(err);
  }
  // Makes every call of that operation ("Create", "Update",
  // "DeleteSoftlyByID") fail with the error until cleared.
  void Fail(const std::string& op, Error err) {
    std::lock_guard lock(mu_);
    // An empty error needs no erasing here, since Fault gives the same result for an empty entry
    // as for none.
    failures_[op] = std::move(err);
  }
  // Empty until the first FindAllWhere. A list call that fails with the planted error still leaves
  // its filter here.
  std::optional<F> LastFilter() {
    std::lock_guard lock(mu_);
    return last_filter_;
  }
  // Runs before every operation (to hold a call up, or count them).
  std::function<void()> on_call;
  // Whether FindAllWhere lists soft-deleted records.
  bool lists_deleted = false;
  // Atomic because Enter counts before the lock is taken.
  std::atomic<int> calls{0};
  // Counts attempts, including those that end in a planted error or ErrNotFound.
  std::atomic<int> updates{0};

  // For the test's own checks: it bypasses hook, count and planted errors, and also gives
  // soft-deleted records.
  std::optional<T> Get(const std::string& id) {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }

  // The caller's record receives the new id and the creation time, as both are set on it before it
  // is copied into the map.
  Error Create(const Context&, T& record) override {
    Enter();
    std::lock_guard lock(mu_);
    if (Error err = Fault("Create")) return err;
    if (record.ID.empty()) record.ID = NewID();
    // Soft-deleted records stay in the map, so their ids still count as taken.
    if (records_.count(record.ID)) return Error::New("duplicate key");
    record.CreatedAt = model::Time::Now();
    records_[record.ID] = record;
    return {};
  }
  // Only marks the record; it stays readable through FindByID and Get. Deleting it again
  // overwrites the time and the deleter.
  Error DeleteSoftlyByID(const Context&, const std::string& id, const std::string& deleter) override {
    Enter();
    std::lock_guard lock(mu_);
    if (Error err = Fault("DeleteSoftlyByID")) return err;
    auto it = records_.find(id);
    if (it == records_.end()) return dao::ErrNotFound;
    it->second.DeletedAt = model::Time::Now();
    // The assignment is compiled only for record types that have this field, so the template also
    // fits those without it.
    if constexpr (requires { it->second.DeletedByUserID; }) it->second.DeletedByUserID = deleter;
    return {};
  }
  // The list comes in id order, because the map is sorted. The projection is ignored and whole
  // records are returned.
  Result<std::vector<T>> FindAllWhere(const Context&, const F& filter, const dao::Projection&) override {
    Enter();
    std::lock_guard lock(mu_);
    last_filter_ = filter;
    if (list_failure_) return list_failure_;
    std::vector<T> out;
    for (const auto& [id, record] : records_) {
      if (record.DeletedAt && !lists_deleted) continue;
      // Of the filter only IDs narrows the result, and an empty IDs means no limit. With records
      // A, B and C, the IDs {C, A, A} give A and C, once each. Other fields can be checked through
      // LastFilter.
      if constexpr (requires { filter.IDs; }) {
        if (!filter.IDs.empty() && std::find(filter.IDs.begin(), filter.IDs.end(), id) == filter.IDs.end()) continue;
      }
      out.push_back(record);
    }
    return out;
  }
  Result<T> FindByID(const Context&, const std::string& id) override {
    Enter();
    std::lock_guard lock(mu_);
    // Checked before the lookup, so a planted error also answers for an id that has no record.
    if (auto f = find_failures_.find(id); f != find_failures_.end()) return f->second;
    auto it = records_.find(id);
    if (it == records_.end()) return dao::ErrNotFound;
    return it->second;
  }
  // Replaces the stored record whole, so a field the caller left empty is emptied in the store
  // too.
  Error Update(const Context&, T& record) override {
    Enter();
    ++updates;
    std::lock_guard lock(mu_);
    if (Error err = Fault("Update")) return err;
    auto it = records_.find(record.ID);
    if (it == records_.end()) return dao::ErrNotFound;
    record.UpdatedAt = model::Time::Now();
    it->second = record;
    return {};
  }

 protected:
  // Call it before locking: a hook that waits then holds up only its own call, and it can use Put
  // or Get on this fake.
  void Enter() {
    ++calls;
    RunHook(on_call);
  }
  // Reads failures_ without locking, so the caller must already hold the lock.
  Error Fault(const std::string& op) {
    auto it = failures_.find(op);
    return it == failures_.end() ? Error() : it->second;
  }
  // The ancestors of `id` through `parent_of`, outermost first, then `id`;
  // `failure` (read under the lock) instead when set.
  Result<std::vector<std::string>> Ancestry(const std::string& id, const Error& failure,
                                            std::function<std::string(const T&)> parent_of) {
    {
      // The inner block releases the lock before Enter runs the hook. A planted failure returns
      // here, so such a call is neither counted nor seen by the hook.
      std::lock_guard lock(mu_);
      if (failure) return failure;
    }
    Enter();
    std::lock_guard lock(mu_);
    std::vector<std::string> up;
    // Starting with the id itself stops a record that is its own parent at the first step. For L1
    // > L2 > L3 > L1 the walk from L1 collects L2 and L3, then stops because L1 is already in the
    // set.
    std::set<std::string> seen{id};
    std::string at = id;
    // Levels 0 to 20 make 21 steps, so the result has at most 21 ancestors and the id, 22 entries
    // in all.
    for (int level = 0; level <= 20; ++level) {
      auto it = records_.find(at);
      // A parent is added before it is looked up, so one without a record still appears in the
      // list. An unknown id is no error and gives a list of just itself.
      if (it == records_.end()) break;
      std::string parent = parent_of(it->second);
      if (parent.empty() || !seen.insert(parent).second) break;
      up.push_back(parent);
      at = parent;
    }
    // The walk goes from the inside out, the result from the outside in: for C in B in A, `up` is
    // {B, A} and the result {A, B, C}.
    std::vector<std::string> out(up.rbegin(), up.rend());
    out.push_back(id);
    return out;
  }

  std::map<std::string, T> records_;
  std::map<std::string, Error> find_failures_;
  std::map<std::string, Error> failures_;
  Error list_failure_;
  std::optional<F> last_filter_;
};

// Adds the ancestry query over ParentChassisID. The failure is passed by reference, so its value
// is read only once Ancestry holds the lock.
class FakeChassesDAO : public MemoryDAO<dao::ChassesDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Error ancestry_failure;
  Result<std::vector<std::string>> FindAncestry(const Context&, const std::string& id) override {
    return Ancestry(id, ancestry_failure, [](const model::Chassis& c) { return c.ParentChassisID; });
  }
};

class FakeFacilitiesDAO : public MemoryDAO<dao::FacilitiesDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Error ancestry_failure;
  Result<std::vector<std::string>> FindAncestry(const Context&, const std::string& id) override {
    return Ancestry(id, ancestry_failure, [](const model::Facility& f) { return f.ParentFacilityID; });
  }
};

// Supports lookup by agent and the change of a configuration id; the remaining device queries
// answer ErrUnsupportedOperation, so code that starts to use one gets an error and not a made-up
// device.
class FakeDevicesDAO : public MemoryDAO<dao::DevicesDAO> {
 public:
  using MemoryDAO::MemoryDAO;
  Result<model::Device> FindByAgentID(const Context&, const std::string& agent_id) override {
    Enter();
    std::lock_guard lock(mu_);
    // If several devices share the agent id, the one with the lowest device id is returned;
    // soft-deleted devices are not skipped.
    for (const auto& [id, device] : records_)
      if (device.AgentID == agent_id) return device;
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
  Result<model::Device> Unreserve(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  // Changes two fields of the stored record in place, leaving the others as they are. It counts in
  // config_updates, not in updates.
  Error UpdateConfigID(const Context&, const std::string& device_id, const std::string& config_id) override {
    Enter();
    ++config_updates;
    std::lock_guard lock(mu_);
    auto it = records_.find(device_id);
    if (it == records_.end()) return dao::ErrNotFound;
    it->second.ConfigID = config_id;
    it->second.UpdatedAt = model::Time::Now();
    return {};
  }
  std::atomic<int> config_updates{0};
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
    // Runs before the lock, so a configuration that another caller stores meanwhile is seen by the
    // duplicate check below.
    RunHook(before_create);
    ++creates;
    std::lock_guard lock(mu_);
    // The text carries E11000, MongoDB's code for a duplicate key.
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
    // A configuration without a hash is passed over, which also guards the dereference.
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

// A store without subscriptions: lists succeed and are empty, a lookup by id finds nothing, and
// changes are refused.
class FakeSubscriptionsDAO : public dao::SubscriptionsDAO {
 public:
  Error Create(const Context&, model::Subscription&) override { return dao::ErrUnsupportedOperation; }
  Error DeleteByID(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  Result<std::vector<model::Subscription>> FindAllWhere(const Context&, const dao::SubscriptionFilter&,
                                                        const dao::Projection&) override {
    return std::vector<model::Subscription>{};
  }
  Result<model::Subscription> FindByID(const Context&, const std::string&) override { return dao::ErrNotFound; }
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
    // Unlike Create in the other fakes, no id is generated, as the key is the id of an existing
    // device.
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
  // Also fails the Commit of an upload, which goes through Create.
  Error create_failure;
  std::atomic<int> creates{0};

  std::vector<Stored> All() {
    std::lock_guard lock(mu_);
    return files_;
  }
  void Put(model::FileInfo info, model::Bytes contents) {
    std::lock_guard lock(mu_);
    // The size has to be taken before the contents are moved away on the next line.
    info.Size = static_cast<uint32_t>(contents.size());
    files_.push_back({std::move(info), std::move(contents)});
  }

  // The caller's info gets the id and the size; the creation time is set only on the stored copy.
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
    // The upload keeps a plain pointer to this fake, so it must be destroyed before the fake is.
    return std::unique_ptr<dao::FileUpload>(new Upload(this));
  }
  Error DeleteByID(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  Result<std::vector<model::FileInfo>> FindAllWhere(const Context&, const dao::FileInfoFilter& filter) override {
    Enter();
    std::lock_guard lock(mu_);
    // An empty digest means no limit by contents. The criteria below are combined: a file must
    // meet each one that is given.
    model::Bytes digest = !filter.Hash.empty() ? filter.Hash
                          : !filter.Contents.empty() ? MD5Digest(filter.Contents)
                                                     : model::Bytes{};
    std::vector<model::FileInfo> out;
    for (const Stored& f : files_) {
      if (!filter.IDs.empty() && std::find(filter.IDs.begin(), filter.IDs.end(), f.info.ID) == filter.IDs.end())
        continue;
      // The digest is computed from the stored bytes, so a test need not fill in any hash when it
      // puts a file.
      if (!digest.empty() && MD5Digest(f.contents) != digest) continue;
      if (filter.Filename && f.info.Filename != *filter.Filename) continue;
      // Length is tested for being set, not for being nonzero, so a given length of 0 selects
      // empty files.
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
  Result<model::Bytes> FindContentsByID(const Context&, const std::string& id) override {
    Enter();
    std::lock_guard lock(mu_);
    for (const Stored& f : files_)
      if (f.info.ID == id) return f.contents;
    // Not dao::ErrNotFound, which FindByID gives for the same missing file.
    return Error::New("file with given parameters not found");
  }

 private:
  // Buffers the data privately until Commit, so an upload dropped earlier leaves no file. The
  // buffer has no lock: one thread at a time may use an upload.
  class Upload final : public dao::FileUpload {
   public:
    explicit Upload(FakeFilesDAO* files) : files_(files) {}
    ~Upload() override { --files_->uploads_open; }
    Error Write(const Context&, std::span<const uint8_t> data) override {
      contents_.insert(contents_.end(), data.begin(), data.end());
      return {};
    }
    const model::Bytes& Digest() override {
      // Computed once and kept, so ask for it only after the last Write.
      if (digest_.empty()) digest_ = MD5Digest(contents_);
      return digest_;
    }
    // Going through Create means that the hook, the count and create_failure apply to uploads as
    // well.
    Error Commit(const Context& ctx, model::FileInfo& info) override { return files_->Create(ctx, info, contents_); }

   private:
    FakeFilesDAO* files_;
    model::Bytes contents_, digest_;
  };

  void Enter() { RunHook(on_call); }
  std::vector<Stored> files_;
};

}  // namespace fendal::fakes
