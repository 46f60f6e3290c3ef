/*
 * Loads the records that one chassis or one device refers to and gathers them in a single
 * relations message. Look-ups whose ids stand in the record itself run side by side as tasks on an
 * executor. Once those have ended, the calling thread loads what only their results name: first
 * the types, then the file infos of the types' images. A failed load is logged and leaves its list
 * empty while the others go on, so the caller gets whatever was loaded together with an error.
 */
#include "service/related_records.h"

#include <mutex>
#include <string>
#include <vector>

#include "serde/chassis_device.h"
#include "serde/facility.h"
#include "serde/hardware.h"
#include "serde/services.h"
#include "service/server_logger.h"

namespace fendal::service {
namespace {

using IDs = std::vector<std::string>;

// What the tasks of one call share: the lock over the relations message and
// the group that records their failures (the last one recorded is the call's).
class Loads {
 public:
  explicit Loads(Executor& executor) : tasks_(executor) {}

  void Go(std::function<Error()> task) { tasks_.Go(std::move(task)); }
  // The calling thread may read the relations message without the lock only after this returns.
  void Wait() { (void)tasks_.Wait(); }  // the failure is taken with error()

  // Runs `fill` under the call's lock.
  template <class Fn>
  void Fill(Fn&& fill) {
    std::lock_guard lock(mu_);
    fill();
  }
  // A failure of a load: logged under `text`, and the load's result.
  static Error Failed(const Error& err, std::string_view text) {
    ServerLogger().WithError(err).Error(text);
    return err;
  }
  // A failure of a load of the calling thread's, after the tasks.
  void Record(const Error& err) {
    // A load that succeeded or was skipped passes an empty error, which must not replace a failure
    // recorded earlier.
    if (err) tasks_.Fail(err);
  }
  // Waits on the group a second time, so that failures given to Record after the first wait count
  // too. If the tags fail in a task and the file infos fail later, the file infos' error is the
  // result.
  Error error() { return tasks_.Wait(); }

 private:
  std::mutex mu_;
  TaskGroup tasks_;  // last: its destructor waits for the tasks that use the rest
};

// Loads the records of `ids` from a list query and hands them to `fill`
// (which may fail: a conversion); skipped for no ids.
template <class DAO, class Fill>
Error LoadByIDs(Loads& loads, const Context& ctx, DAO* dao, const IDs& ids, std::string_view load_text,
                std::string_view convert_text, Fill fill) {
  // The output list stays empty and no query is made, so callers can pass an absent or empty id
  // list without checking.
  if (ids.empty()) return {};
  typename DAO::Filter filter;
  filter.IDs = ids;
  // The query runs outside the lock, so the tasks' queries can overlap; only the conversions into
  // the shared message take turns.
  auto records = dao->FindAllWhere(ctx, filter, dao::NoProjection());
  if (!records) return Loads::Failed(records.error(), load_text);
  Error err;
  loads.Fill([&] { err = fill(*records); });
  // Logged after the lock is released. A `fill` that always returns an empty error never gets here
  // with a failure, which is why some callers pass an empty `convert_text`.
  return err ? Loads::Failed(err, convert_text) : Error();
}

// The same for one record by id, converted as a list of one.
template <class DAO, class Fill>
Error LoadOne(Loads& loads, const Context& ctx, DAO* dao, const std::string& id, std::string_view load_text,
              Fill fill) {
  if (id.empty()) return {};
  auto record = dao->FindByID(ctx, id);
  if (!record) return Loads::Failed(record.error(), load_text);
  // The converters take lists, so the record is moved into a list of one; `fill` returns nothing
  // here, hence no text for a failed conversion.
  std::vector<typename DAO::Record> one{std::move(record).value()};
  loads.Fill([&] { fill(one); });
  return {};
}

// Replaces `out` with a conversion that may fail; a failure leaves it empty.
template <class List, class Converted>
Error Assign(List* out, Converted converted) {
  if (!converted) return converted.error();
  *out = std::move(converted).value();
  return {};
}

// An absent list reads as an empty one. The result is a reference, either into the record or to a
// static that outlives every call, so the record must outlive its use.
const IDs& Listed(const model::OptStrings& ids) {
  static const IDs kNone;
  return ids ? *ids : kNone;
}

// Drops unset and empty ids but keeps duplicates: two chasses of one type add its id twice.
void AddID(IDs& ids, bool has, const std::string& id) {
  if (has && !id.empty()) ids.push_back(id);
}

template <class List>
IDs ChassisTypeIDsOf(const List& chasses) {
  IDs ids;
  for (const auto& c : chasses) AddID(ids, c.has_chassis_type_id(), c.chassis_type_id());
  return ids;
}

// Appends to `ids`, so the images of several type lists can go into one query.
template <class List>
void GatherImages(IDs& ids, const List& types) {
  for (const auto& t : types) AddID(ids, t.has_image_file_info_id(), t.image_file_info_id());
}

Error LoadChassisTypes(Loads& loads, const StoreDeps& s, const Context& ctx, const IDs& ids,
                       serde::PBList<pb::ChassisType>* out) {
  return LoadByIDs(loads, ctx, s.chassis_types_dao, ids, "Failed loading chassis types for sideload", "",
                   [&](const auto& records) {
                     *out = serde::ChassisTypesToPB(records);
                     return Error();
                   });
}

// Takes no lock while writing `out`, unlike the loads built on LoadByIDs, so it must run after the
// tasks have ended.
Error LoadFileInfos(const StoreDeps& s, const Context& ctx, const IDs& ids, serde::PBList<pb::FileInfo>* out) {
  if (ids.empty()) return {};
  dao::FileInfoFilter filter;
  filter.IDs = ids;
  auto files = s.files_dao->FindAllWhere(ctx, filter);
  if (!files) return Loads::Failed(files.error(), "Failed loading file infos for sideload");
  *out = serde::FileInfosToPB(*files);
  return {};
}

Error LoadAncestorChasses(Loads& loads, const StoreDeps& s, const Context& ctx, const IDs& ids,
                          serde::PBList<pb::Chassis>* out) {
  return LoadByIDs(loads, ctx, s.chasses_dao, ids, "Failed loading chasses for sideload",
                   "Failed serializing chasses for sideload",
                   [out](const auto& records) { return Assign(out, serde::ChassesToPB(records)); });
}

Error LoadFacilities(Loads& loads, const StoreDeps& s, const Context& ctx, const IDs& ids,
                     serde::PBList<pb::Facility>* out) {
  return LoadByIDs(loads, ctx, s.facilities_dao, ids, "Failed loading facilities for sideload", "",
                   [out](const auto& records) {
                     *out = serde::FacilitiesToPB(records);
                     return Error();
                   });
}

Error LoadTags(Loads& loads, const StoreDeps& s, const Context& ctx, const IDs& ids, serde::PBList<pb::Tag>* out) {
  return LoadByIDs(loads, ctx, s.tags_dao, ids, "Failed loading tags for sideload", "", [out](const auto& records) {
    *out = serde::TagsToPB(records);
    return Error();
  });
}

}  // namespace

ChassisRelationsResult SideloadChassisRelations(const StoreDeps& s, const Context& ctx,
                                                const pb::FindChassisRequest& req, const model::Chassis& chassis) {
  LogEntry("sideloadChassisRelations", req);
  ChassisRelationsResult result;
  pb::ChassisRelations& r = result.relations;
  // Declared after `result`, so it is destroyed first: its destructor waits for tasks that still
  // write into `result`.
  Loads loads(*s.related_records_executor);

  loads.Go([&] {
    return LoadAncestorChasses(loads, s, ctx, Listed(chassis.AncestorChassisIDs), r.mutable_chasses());
  });
  loads.Go([&] {
    return LoadByIDs(loads, ctx, s.devices_dao, Listed(chassis.DeviceIDs), "Failed loading devices for sideload",
                     "Failed serializing devices for sideload",
                     [&](const auto& records) { return Assign(r.mutable_devices(), serde::DevicesToPB(records)); });
  });
  loads.Go([&] {
    return LoadFacilities(loads, s, ctx, Listed(chassis.AncestorFacilityIDs), r.mutable_facilities());
  });
  loads.Go([&] { return LoadTags(loads, s, ctx, Listed(chassis.TagIDs), r.mutable_tags()); });
  // The type ids below are read from the loaded chasses, so the tasks must have ended.
  loads.Wait();

  // The chassis' own type comes first, then its ancestors'. A chassis of type A with two
  // ancestors, one of type B and one without a type, gives A, B. If the ancestors failed to load,
  // A is still looked up.
  IDs type_ids;
  if (!chassis.ChassisTypeID.empty()) type_ids.push_back(chassis.ChassisTypeID);
  for (const auto& id : ChassisTypeIDsOf(r.chasses())) type_ids.push_back(id);
  loads.Record(LoadChassisTypes(loads, s, ctx, type_ids, r.mutable_chassis_types()));

  IDs images;
  GatherImages(images, r.chassis_types());
  // With no types loaded there are no images, so this makes no query and an earlier error stands.
  loads.Record(LoadFileInfos(s, ctx, images, r.mutable_file_infos()));

  result.error = loads.error();
  return result;
}

DeviceRelationsResult SideloadDeviceRelations(const StoreDeps& s, const Context& ctx,
                                              const pb::FindDeviceRequest& req, const model::Device& device) {
  LogEntry("sideloadDeviceRelations", req);
  DeviceRelationsResult result;
  pb::DeviceRelations& r = result.relations;
  Loads loads(*s.related_records_executor);

  loads.Go([&] {
    return LoadAncestorChasses(loads, s, ctx, Listed(device.AncestorChassisIDs), r.mutable_chasses());
  });
  loads.Go([&] {
    return LoadOne(loads, ctx, s.device_types_dao, device.DeviceTypeID, "Failed loading device types for sideload",
                   [&](const auto& one) { *r.mutable_device_types() = serde::DeviceTypesToPB(one); });
  });
  loads.Go([&] {
    return LoadFacilities(loads, s, ctx, Listed(device.AncestorFacilityIDs), r.mutable_facilities());
  });
  loads.Go([&] {
    return LoadOne(loads, ctx, s.hats_dao, device.HatID, "Failed loading hat for sideload",
                   [&](const auto& one) { *r.mutable_hats() = serde::HatsToPB(one); });
  });
  loads.Go([&] {
    return LoadByIDs(loads, ctx, s.plans_dao, Listed(device.CompatiblePlanIDs), "Failed loading plan for sideload",
                     "Failed serializing plans for sideload",
                     [&](const auto& records) { return Assign(r.mutable_plans(), serde::PlansToPB(records)); });
  });
  loads.Go([&] { return LoadTags(loads, s, ctx, Listed(device.TagIDs), r.mutable_tags()); });
  loads.Wait();

  // Only the ancestor chasses name chassis types here; the device's own type was loaded by a task
  // above.
  loads.Record(LoadChassisTypes(loads, s, ctx, ChassisTypeIDsOf(r.chasses()), r.mutable_chassis_types()));
  // The list is empty when the device has no HAT or its load failed, so it is checked before
  // element 0 is read.
  if (!r.hats().empty() && r.hats(0).has_hat_type_id()) {
    // LoadOne skips an empty id.
    loads.Record(LoadOne(loads, ctx, s.hat_types_dao, r.hats(0).hat_type_id(), "Failed loading hat type for sideload",
                         [&](const auto& one) { *r.mutable_hat_types() = serde::HatTypesToPB(one); }));
  }

  // One query serves the images of all three kinds of type, so it has to follow the HAT type's
  // load.
  IDs images;
  GatherImages(images, r.chassis_types());
  GatherImages(images, r.device_types());
  GatherImages(images, r.hat_types());
  loads.Record(LoadFileInfos(s, ctx, images, r.mutable_file_infos()));

  result.error = loads.error();
  return result;
}

}  // namespace fendal::service
