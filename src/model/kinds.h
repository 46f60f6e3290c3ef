#pragma once
// The one list of record kinds (types stored as documents of their own), with
// their model names. Everything that names every kind is made from it: the
// relation targets that tags may name, the registry, the record-info list,
// the start-up check of the tables and the contracts' declarations.
//
//   #define DECLARE(Type, name) struct Type;
//   FENDAL_RECORD_KINDS(DECLARE)

// The 30 kinds that relations may target (the registry AllModels), in
// model-name order.
#define FENDAL_REGISTERED_KINDS(X)                                                                                \
  X(Action, "action") X(AgentAction, "agentAction") X(ApiKey, "apiKey") X(Chassis, "chassis")                    \
  X(ChassisType, "chassisType") X(Config, "config") X(DataSource, "dataSource") X(Device, "device")              \
  X(DeviceType, "deviceType") X(Endpoint, "endpoint") X(Facility, "facility") X(FileGroup, "fileGroup")          \
  X(FileInfo, "fileInfo") X(Hat, "hat") X(HatType, "hatType") X(Invite, "invite") X(Lambda, "lambda")            \
  X(LambdaTriggerType, "lambdaTriggerType") X(LinkedAccount, "linkedAccount") X(Plan, "plan") X(Role, "role")    \
  X(Service, "service") X(ServiceInstance, "serviceInstance") X(SshKey, "sshKey")                                \
  X(StripeCheckoutSession, "stripeCheckoutSession") X(Subscription, "subscription") X(Tag, "tag") X(Team, "team") \
  X(Template, "template") X(User, "user")

// The 3 kinds that no relation targets.
#define FENDAL_UNREGISTERED_KINDS(X)                                                     \
  X(Application, "application") X(RedfishComputerSystem, "redfishComputerSystem") \
  X(RedfishEthernetInterfaces, "redfishEthernetInterfaces")

// All 33.
#define FENDAL_RECORD_KINDS(X) FENDAL_REGISTERED_KINDS(X) FENDAL_UNREGISTERED_KINDS(X)
