// Services and their plans, service instances, endpoints, subscriptions,
// applications, data sources, file groups, lambdas and lambda trigger types.
#include "dao/write_reads.h"
#include "serde/services.h"
#include "service/shapes.h"
#include "service/store_grpc_server.h"
#include "util/id.h"

namespace fendal::service {
namespace {

// Ties ten kinds of record to the shared create, find, list, update and delete shapes. Each struct
// names the DAO of its resource and the texts for its failures, and most handlers just pass that
// struct to a shape. Where a resource needs more, the handler adds a hook: plan ids are looked up
// for services that are read, and a new service instance gets its id. Deleting a service instance
// is written out by hand, because it must also release devices. The handlers share no state beyond
// the DAOs in deps_.
struct Services {
  FENDAL_RESOURCE(Service, Service, services_dao, service, services)
  FENDAL_RESOURCE_FILTER(Service)
  static constexpr Texts kTexts{"Failed creating new service", "Failed finding service",  "Failed finding services",
                                "Failed finding service",      "Failed updating service", "No such service",
                                "Failed deleting service"};
};

// The texts go by position: create, find, list, the look-up before an update, the update, no such
// record, delete. Find and the look-up share one wording, so "Failed finding plan" can come from
// either FindPlan or UpdatePlan.
struct Plans {
  FENDAL_RESOURCE(Plan, Plan, plans_dao, plan, plans)
  FENDAL_RESOURCE_FILTER(Plan)
  static constexpr Texts kTexts{"Failed creating new plan", "Failed finding plan",  "Failed finding plans",
                                "Failed finding plan",      "Failed updating plan", "No such plan",
                                "Failed deleting plan"};
  // Plans alone in this group bring their own conversion texts, which tell a message that cannot
  // be decoded from a record that cannot be serialized. These go by position as well.
  static constexpr ConversionTexts kConversionTexts{"Failure decoding plan", "Failed serializing plan for response",
                                                    "Failed serializing plan", "Failed serializing plans",
                                                    "Failed serializing updated plan"};
};

// DeleteServiceInstance reads no_such and del from these texts directly, and passes no_such on
// through data(), so that text must stay a null-terminated literal.
struct ServiceInstances {
  FENDAL_RESOURCE(ServiceInstance, ServiceInstance, service_instances_dao, service_instance, service_instances)
  FENDAL_RESOURCE_FILTER(ServiceInstance)
  static constexpr Texts kTexts{"Failed creating new service instance", "Failed finding service instance",
                                "Failed finding service instances",     "Failed finding service instance",
                                "Failed updating service instance",     "No such service instance",
                                "Failed deleting service instance"};
};

struct Endpoints {
  FENDAL_RESOURCE(Endpoint, Endpoint, endpoints_dao, endpoint, endpoints)
  FENDAL_RESOURCE_FILTER(Endpoint)
  static constexpr Texts kTexts{"Failed creating new endpoint", "Failed finding endpoint",  "Failed finding endpoints",
                                "Failed finding endpoint",      "Failed updating endpoint", "No such endpoint",
                                "Failed deleting endpoint"};
};

struct Subscriptions {
  FENDAL_RESOURCE(Subscription, Subscription, subscriptions_dao, subscription, subscriptions)
  using Filter = dao::SubscriptionFilter;  // no filter conversion: the request's filter is not read
  // The two empty entries hold the places of the update look-up and the update, which
  // subscriptions have no handler for. Without them the later texts would move up, and "No such
  // subscription" would land in the fourth place, that of the look-up.
  static constexpr Texts kTexts{"Failed creating new subscription", "Failed finding subscription",
                                "Failed finding all subscriptions", {}, {}, "No such subscription",
                                "Failed deleting subscription"};
};

struct Applications {
  FENDAL_RESOURCE(Application, Application, applications_dao, application, applications)
  FENDAL_RESOURCE_FILTER(Application)
  static constexpr Texts kTexts{"Failed creating new application", "Failed finding application",
                                "Failed finding applications",     "Failed finding application",
                                "Failed updating application",     "No such application",
                                "Failed deleting application"};
};

struct DataSources {
  FENDAL_RESOURCE(DataSource, DataSource, data_sources_dao, data_source, data_sources)
  FENDAL_RESOURCE_FILTER(DataSource)
  static constexpr Texts kTexts{"Failed creating new dataSource", "Failed finding data source",
                                "Failed finding data sources",    "Failed finding data source",
                                "Failed updating data source",    "No such dataSource",
                                "Failed deleting data source"};
};

struct FileGroups {
  FENDAL_RESOURCE(FileGroup, FileGroup, file_groups_dao, file_group, file_groups)
  FENDAL_RESOURCE_FILTER(FileGroup)
  static constexpr Texts kTexts{"Failed creating new file group", "Failed finding file group",
                                "Failed finding file groups",     "Failed finding file group",
                                "Failed updating file group",     "No such file group",
                                "Failed deleting file group"};
};

struct Lambdas {
  FENDAL_RESOURCE(Lambda, Lambda, lambdas_dao, lambda, lambdas)
  FENDAL_RESOURCE_FILTER(Lambda)
  static constexpr Texts kTexts{"Failed creating new lambda", "Failed finding lambda",  "Failed finding lambdas",
                                "Failed finding lambda",      "Failed updating lambda", "No such lambda",
                                "Failed deleting lambda"};
};

// The one resource of this group that sets kConvertBeforeLookUp, so mind that flag when copying
// this struct for a new resource.
struct LambdaTriggerTypes {
  FENDAL_RESOURCE(LambdaTriggerType, LambdaTriggerType, lambda_trigger_types_dao, lambda_trigger_type,
                  lambda_trigger_types)
  FENDAL_RESOURCE_FILTER(LambdaTriggerType)
  static constexpr bool kConvertBeforeLookUp = true;
  static constexpr Texts kTexts{"Failed creating new lambda trigger", "Failed finding lambda trigger",
                                "Failed finding lambda triggers",     "Failed finding lambda trigger",
                                "Failed updating lambda trigger",     "No such lambda trigger type",
                                "Failed deleting lambda trigger"};
};

// Appends the ids of the service's plans, as the store orders them; only the
// plans' ids are read.
Error AppendPlanIDs(dao::PlansDAO* plans, const CallInfo& call, pb::Service& service) {
  // The filter takes the id from the message, not from a model, so the message must have its id
  // before this runs.
  dao::PlanFilter filter;
  filter.ServiceID = service.id();
  // The projection asks for _id alone, so no other field of the returned plans can be relied on.
  // Code that needs one must add it here.
  auto found = plans->FindAllWhere(call.ctx(), filter, dao::Projection{{"_id", 1}});
  if (!found) return Logged(found.error(), "Failed looking up related plans");
  // Ids are added to what the message already holds: plans p1 and p2 add two entries, and a
  // service without plans is left as it is and still succeeds.
  for (const model::Plan& plan : *found) service.add_plan_ids(plan.ID);
  return {};
}

}  // namespace

FENDAL_HANDLER(CreateService) { return Create<Services>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindService) {
  // The hook leaves the model unnamed since it works on the outgoing message alone. It captures by
  // reference, so it must not outlive this handler.
  return Find<Services>(FENDAL_CALL, req, resp, [&](const CallInfo& call, const model::Service&, pb::Service& m) {
    return AppendPlanIDs(deps_.plans_dao, call, m);
  });
}
FENDAL_HANDLER(FindServices) {
  return List<Services>(FENDAL_CALL, req, resp,
                        [&](const CallInfo& call, const std::vector<model::Service>&, serde::PBList<pb::Service>& ms) {
                          // Each service costs one plan query, run one after the other: a list of
                          // 50 services makes 50 queries. The first failure ends the loop and
                          // becomes the hook's error, so later services are not looked up.
                          for (pb::Service& m : ms)
                            if (Error err = AppendPlanIDs(deps_.plans_dao, call, m)) return err;
                          // An empty Error tests false and means success.
                          return Error();
                        });
}
// LambdaIDs is handed to KeepStored, so it is treated apart from the other fields of the update.
// No plan look-up is passed here, unlike in the two find handlers.
FENDAL_HANDLER(UpdateService) { return Update<Services>(FENDAL_CALL, req, resp, KeepStored(&model::Service::LambdaIDs)); }
FENDAL_HANDLER(DeleteService) { return Delete<Services>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreatePlan) { return Create<Plans>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindPlan) { return Find<Plans>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindPlans) { return List<Plans>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdatePlan) { return Update<Plans>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeletePlan) { return Delete<Plans>(FENDAL_CALL, req, resp); }

// Every new instance gets a fresh id, whatever the message says.
FENDAL_HANDLER(CreateServiceInstance) {
  return Create<ServiceInstances>(FENDAL_CALL, req, resp, [](const CallInfo&, model::ServiceInstance& r) {
    // The hook changes the model in place, so the new id replaces one sent by the client.
    r.ID = NewID();
    return Error();
  });
}
FENDAL_HANDLER(FindServiceInstance) { return Find<ServiceInstances>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindServiceInstances) { return List<ServiceInstances>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateServiceInstance) {
  return Update<ServiceInstances>(FENDAL_CALL, req, resp, KeepStored(&model::ServiceInstance::AgentIDs));
}
// Soft-deletes the instance (the store takes its endpoints along), then
// releases the devices it held. A device is released only while its
// reservation still names this instance: one reserved since by another
// instance keeps that reservation. A failed release is logged and skipped.
FENDAL_HANDLER(DeleteServiceInstance) {
  LogEntry(__func__, req);
  dao::ServiceInstancesDAO* instances = deps_.service_instances_dao;
  dao::DevicesDAO* devices = deps_.devices_dao;
  std::string deleter = call.CurrentUserID();
  // The instance is read before it is deleted because the loop below needs its DeviceIDs, and
  // because a missing instance gets its own NOT_FOUND answer, while other read errors go through
  // Failed.
  auto instance = instances->FindByID(call.ctx(), req.id());
  if (!instance) {
    if (instance.error().Is(dao::ErrNotFound))
      return ::grpc::Status(::grpc::StatusCode::NOT_FOUND, ServiceInstances::kTexts.no_such.data());
    return Failed(instance.error(), "Failed finding service instance");
  }
  // The instance id is attached once, so the delete error and each device error below name the
  // instance they belong to.
  const log::Logger logger = ServerLogger().WithField("serviceInstance", req.id());
  // Deleting comes before releasing: if it fails, the handler returns with no device touched, and
  // a live instance keeps its reservations.
  if (Error err = instances->DeleteSoftlyByID(call.ctx(), req.id(), deleter)) {
    dao::LogDaoError(logger, err, ServiceInstances::kTexts.del);
    return ToGrpcStatus(err);
  }
  // DeviceIDs is optional; when unset it counts as an empty list and the loop does not run.
  for (const std::string& device_id : instance->DeviceIDs.value_or(std::vector<std::string>{})) {
    // Whether to release rests on this read, so it uses the ForWrite context, unlike the look-up
    // of the instance above.
    auto device = devices->FindByID(dao::ForWrite(call.ctx()), device_id);
    // A failed look-up and a failed release share err and so one log line, and device is
    // dereferenced only when err is empty. Deleting i1 with four devices: d1 reserved by i1 is
    // released, d2 reserved by i2 is skipped without a log line, d3 with no instance in its
    // reservation is released, and d4, which cannot be read, is logged and left alone.
    Error err = device ? Error() : device.error();
    // A device another instance has reserved since is that instance's; one
    // whose reservation names no instance (an account's) is released.
    if (!err && !device->ReservedByServiceInstanceID.empty() && device->ReservedByServiceInstanceID != req.id())
      continue;
    if (!err) err = devices->Unreserve(call.ctx(), device_id).error();
    if (err) logger.WithError(err).WithField("device", device_id).Error("Failed unreserving device");
  }
  // The answer is OK even when some releases failed, since the instance itself is gone. Only the
  // log tells which devices are still reserved.
  return ::grpc::Status::OK;
}

FENDAL_HANDLER(CreateEndpoint) { return Create<Endpoints>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindEndpoint) { return Find<Endpoints>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindEndpoints) { return List<Endpoints>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateEndpoint) { return Update<Endpoints>(FENDAL_CALL, req, resp); }
// Endpoints also go when their service instance is deleted, so this is not the only way one
// disappears.
FENDAL_HANDLER(DeleteEndpoint) { return Delete<Endpoints>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateSubscription) { return Create<Subscriptions>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindSubscription) { return Find<Subscriptions>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindSubscriptions) { return List<Subscriptions>(FENDAL_CALL, req, resp); }
// The store records no deleter for a subscription; the acting account is not read.
FENDAL_HANDLER(DeleteSubscription) {
  // This hook makes the store call itself, with the id alone. It calls DeleteByID, where the
  // service instance handler calls DeleteSoftlyByID with a deleter.
  return Delete<Subscriptions>(FENDAL_CALL, req, resp, [&](const CallInfo& call, const std::string& id) {
    return deps_.subscriptions_dao->DeleteByID(call.ctx(), id);
  });
}

FENDAL_HANDLER(CreateApplication) { return Create<Applications>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindApplication) { return Find<Applications>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindApplications) { return List<Applications>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateApplication) { return Update<Applications>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteApplication) { return Delete<Applications>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateDataSource) { return Create<DataSources>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindDataSource) { return Find<DataSources>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindDataSources) { return List<DataSources>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateDataSource) { return Update<DataSources>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteDataSource) { return Delete<DataSources>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateFileGroup) { return Create<FileGroups>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindFileGroup) { return Find<FileGroups>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindFileGroups) { return List<FileGroups>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateFileGroup) { return Update<FileGroups>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteFileGroup) { return Delete<FileGroups>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateLambda) { return Create<Lambdas>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindLambda) { return Find<Lambdas>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindLambdas) { return List<Lambdas>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(UpdateLambda) { return Update<Lambdas>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteLambda) { return Delete<Lambdas>(FENDAL_CALL, req, resp); }

FENDAL_HANDLER(CreateLambdaTriggerType) { return Create<LambdaTriggerTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindLambdaTriggerType) { return Find<LambdaTriggerTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(FindLambdaTriggerTypes) { return List<LambdaTriggerTypes>(FENDAL_CALL, req, resp); }
// The call reads like the other updates; what sets it apart is the kConvertBeforeLookUp flag in
// its struct.
FENDAL_HANDLER(UpdateLambdaTriggerType) { return Update<LambdaTriggerTypes>(FENDAL_CALL, req, resp); }
FENDAL_HANDLER(DeleteLambdaTriggerType) { return Delete<LambdaTriggerTypes>(FENDAL_CALL, req, resp); }

}  // namespace fendal::service
