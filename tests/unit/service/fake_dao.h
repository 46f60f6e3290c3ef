#pragma once
// One in-memory fake for every record contract: records in insertion order,
// the calls it received, and failures a test makes it answer. It implements
// the operations the contracts share (without `override`, so a contract that
// lacks one simply does not use it); a contract with further operations gets
// a small subclass that adds them. Every operation holds the lock the fakes of
// a test share (Faults::mu); the test's own reads and writes between calls are
// ordered with them by the fixture's channel (fakes/ordered_channel.h).
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "dao/errors.h"
#include "model/model.h"
#include "unit/fakes/faults.h"

namespace fendal::service::testing {

using fakes::Faults;

template <class Contract, class T, class F>
class FakeDAO : public Contract {
 public:
  explicit FakeDAO(Faults* faults) : faults_(faults) {}

  std::vector<T> records;
  std::vector<std::string> calls;  // "Create", "FindByID x", "DeleteSoftlyByID x by y", ...
  std::optional<F> last_filter;
  dao::Projection last_projection;

  // A new stored record with that id, for the test to fill in.
  T& Add(const std::string& id) {
    records.emplace_back();
    records.back().ID = id;
    return records.back();
  }
  // Stores only the records with these ids.
  void Reset(const std::vector<std::string>& ids) {
    records.clear();
    calls.clear();
    for (const auto& id : ids) Add(id);
  }

  T* Get(const std::string& id) {
    for (T& r : records)
      if (r.ID == id) return &r;
    return nullptr;
  }

  Error Create(const Context&, T& record) {
    std::lock_guard lock(faults_->mu);
    calls.push_back("Create");
    if (Error err = faults_->Take("Create")) return err;
    if (record.ID.empty()) record.ID = "id" + std::to_string(++last_id_);
    if (Get(record.ID)) return Error::New("E11000 duplicate key error collection index: _id_ dup key");
    record.CreatedAt = model::Time::FromUnix(1700000000);
    records.push_back(record);
    return {};
  }

  Result<T> FindByID(const Context&, const std::string& id) {
    std::lock_guard lock(faults_->mu);
    calls.push_back("FindByID " + id);
    if (Error err = faults_->Take("FindByID")) return err;
    if (T* r = Get(id)) return *r;
    return dao::ErrNotFound;
  }

  Result<std::vector<T>> FindAllWhere(const Context&, const F& filter, const dao::Projection& projection) {
    std::lock_guard lock(faults_->mu);
    calls.push_back("FindAllWhere");
    last_filter = filter;
    last_projection = projection;
    if (Error err = faults_->Take("FindAllWhere")) return err;
    return records;
  }

  Error Update(const Context&, T& record) {
    std::lock_guard lock(faults_->mu);
    calls.push_back("Update " + record.ID);
    if (Error err = faults_->Take("Update")) return err;
    T* stored = Get(record.ID);
    if (!stored) return dao::ErrNotFound;
    record.UpdatedAt = model::Time::FromUnix(1700000100);
    *stored = record;
    return {};
  }

  Error DeleteSoftlyByID(const Context&, const std::string& id, const std::string& deleted_by_user_id) {
    std::lock_guard lock(faults_->mu);
    calls.push_back("DeleteSoftlyByID " + id + " by " + deleted_by_user_id);
    if (Error err = faults_->Take("DeleteSoftlyByID")) return err;
    T* r = Get(id);
    if (!r) return dao::ErrNotFound;
    if constexpr (requires { r->DeletedAt; }) r->DeletedAt = model::Time::FromUnix(1700000200);
    if constexpr (requires { r->DeletedByUserID; }) r->DeletedByUserID = deleted_by_user_id;
    return {};
  }

  // Removes the record.
  Error DeleteByID(const Context&, const std::string& id) {
    std::lock_guard lock(faults_->mu);
    calls.push_back("DeleteByID " + id);
    if (Error err = faults_->Take("DeleteByID")) return err;
    for (auto it = records.begin(); it != records.end(); ++it)
      if (it->ID == id) {
        records.erase(it);
        return {};
      }
    return dao::ErrNotFound;
  }

 protected:
  Faults* faults_;

 private:
  int last_id_ = 0;
};

template <class Contract>
using FakeOf = FakeDAO<Contract, typename Contract::Record, typename Contract::Filter>;

// The contracts with operations beyond the shared ones; those operations are
// not used by the handlers under test and answer "unsupported".
class FakeUsersDAO : public FakeOf<dao::UsersDAO> {
 public:
  using FakeOf<dao::UsersDAO>::FakeDAO;
  Result<model::User> FindByEmail(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
  Result<model::User> FindByUsername(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
};

class FakeApiKeysDAO : public FakeOf<dao::ApiKeysDAO> {
 public:
  using FakeOf<dao::ApiKeysDAO>::FakeDAO;
  Result<model::ApiKey> FindByKey(const Context&, const std::string&) override { return dao::ErrUnsupportedOperation; }
};

class FakeSshKeysDAO : public FakeOf<dao::SshKeysDAO> {
 public:
  using FakeOf<dao::SshKeysDAO>::FakeDAO;
  Result<model::SshKey> FindByFingerprint(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
  }
};

// Unreserve clears the reservation of a stored device and is recorded as
// "Unreserve <id>"; the device look-ups are not used by the handlers under test.
class FakeDevicesDAO : public FakeOf<dao::DevicesDAO> {
 public:
  using FakeOf<dao::DevicesDAO>::FakeDAO;
  Result<model::Device> FindByAgentID(const Context&, const std::string&) override {
    return dao::ErrUnsupportedOperation;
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
    std::lock_guard lock(faults_->mu);
    calls.push_back("Unreserve " + id);
    if (Error err = faults_->Take("Unreserve")) return err;
    model::Device* d = Get(id);
    if (!d) return dao::ErrNotFound;
    d->ReservedAt.reset();
    d->ReservedByServiceInstanceID.clear();
    d->ReservedByUserID.clear();
    return *d;
  }
  Error UpdateConfigID(const Context&, const std::string& id, const std::string& config_id) override {
    std::lock_guard lock(faults_->mu);
    calls.push_back("UpdateConfigID " + id);
    if (Error err = faults_->Take("UpdateConfigID")) return err;
    model::Device* d = Get(id);
    if (!d) return dao::ErrNotFound;
    d->ConfigID = config_id;
    return {};
  }
};

}  // namespace fendal::service::testing
