#pragma once
// Applications, data sources, endpoints, file groups, file infos, lambdas and
// their trigger types, plans, services, service instances, checkout sessions,
// subscriptions, tags and templates.
#include <vector>

#include "fendal/store/v1/application.pb.h"
#include "fendal/store/v1/data_source.pb.h"
#include "fendal/store/v1/endpoint.pb.h"
#include "fendal/store/v1/file_group.pb.h"
#include "fendal/store/v1/file_info.pb.h"
#include "fendal/store/v1/lambda.pb.h"
#include "fendal/store/v1/lambda_trigger_type.pb.h"
#include "fendal/store/v1/plan.pb.h"
#include "fendal/store/v1/service.pb.h"
#include "fendal/store/v1/service_instance.pb.h"
#include "fendal/store/v1/stripe_checkout_session.pb.h"
#include "fendal/store/v1/subscription.pb.h"
#include "fendal/store/v1/tag.pb.h"
#include "fendal/store/v1/template.pb.h"
#include "model/accounts.h"
#include "model/automation.h"
#include "model/inventory.h"
#include "serde/pb.h"
#include "util/error.h"

namespace fendal::serde {

// FromPB: no message is refused with INVALID_ARGUMENT, as is a timestamp out
// of range; the other refusals are named where they exist.

// Never sends an account id in its audit block; reads the updater only.
Result<model::Application> ApplicationFromPB(const pb::Application* m);
pb::Application ApplicationToPB(const model::Application& r);
PBList<pb::Application> ApplicationsToPB(const std::vector<model::Application>& rs);

// A type number that DataSourceType does not declare is refused.
Result<model::DataSource> DataSourceFromPB(const pb::DataSource* m);
pb::DataSource DataSourceToPB(const model::DataSource& r);
PBList<pb::DataSource> DataSourcesToPB(const std::vector<model::DataSource>& rs);

// The `type` one-of carries one of the TCP port, the UDP port and the socket
// path; a zero port or an empty path is no transport.
Result<model::Endpoint> EndpointFromPB(const pb::Endpoint* m);
pb::Endpoint EndpointToPB(const model::Endpoint& r);
PBList<pb::Endpoint> EndpointsToPB(const std::vector<model::Endpoint>& rs);

Result<model::FileGroup> FileGroupFromPB(const pb::FileGroup* m);
pb::FileGroup FileGroupToPB(const model::FileGroup& r);
PBList<pb::FileGroup> FileGroupsToPB(const std::vector<model::FileGroup>& rs);

Result<model::FileInfo> FileInfoFromPB(const pb::FileInfo* m);
pb::FileInfo FileInfoToPB(const model::FileInfo& r);
PBList<pb::FileInfo> FileInfosToPB(const std::vector<model::FileInfo>& rs);

// Without `run_at` a lambda runs on all devices; out, `run_at` names one
// device, else the tagged devices, else all devices.
Result<model::Lambda> LambdaFromPB(const pb::Lambda* m);
pb::Lambda LambdaToPB(const model::Lambda& r);
PBList<pb::Lambda> LambdasToPB(const std::vector<model::Lambda>& rs);

Result<model::LambdaTriggerType> LambdaTriggerTypeFromPB(const pb::LambdaTriggerType* m);
pb::LambdaTriggerType LambdaTriggerTypeToPB(const model::LambdaTriggerType& r);
PBList<pb::LambdaTriggerType> LambdaTriggerTypesToPB(const std::vector<model::LambdaTriggerType>& rs);

// Metadata JSON that does not parse to an object or null fails with INTERNAL,
// as does a map that JSON cannot express on the way out.
Result<model::Plan> PlanFromPB(const pb::Plan* m);
Result<pb::Plan> PlanToPB(const model::Plan& r);
Result<PBList<pb::Plan>> PlansToPB(const std::vector<model::Plan>& rs);

// `plan_ids` is neither read nor sent; the handlers fill it from the plans.
Result<model::Service> ServiceFromPB(const pb::Service* m);
pb::Service ServiceToPB(const model::Service& r);
PBList<pb::Service> ServicesToPB(const std::vector<model::Service>& rs);

Result<model::ServiceInstance> ServiceInstanceFromPB(const pb::ServiceInstance* m);
pb::ServiceInstance ServiceInstanceToPB(const model::ServiceInstance& r);
PBList<pb::ServiceInstance> ServiceInstancesToPB(const std::vector<model::ServiceInstance>& rs);

// The `stripe_info` sub-message is required; the record holds its fields flat.
Result<model::StripeCheckoutSession> StripeCheckoutSessionFromPB(const pb::StripeCheckoutSession* m);
pb::StripeCheckoutSession StripeCheckoutSessionToPB(const model::StripeCheckoutSession& r);

Result<model::Subscription> SubscriptionFromPB(const pb::Subscription* m);
pb::Subscription SubscriptionToPB(const model::Subscription& r);
PBList<pb::Subscription> SubscriptionsToPB(const std::vector<model::Subscription>& rs);

Result<model::Tag> TagFromPB(const pb::Tag* m);
pb::Tag TagToPB(const model::Tag& r);
PBList<pb::Tag> TagsToPB(const std::vector<model::Tag>& rs);

Result<model::Template> TemplateFromPB(const pb::Template* m);
pb::Template TemplateToPB(const model::Template& r);
PBList<pb::Template> TemplatesToPB(const std::vector<model::Template>& rs);

}  // namespace fendal::serde
