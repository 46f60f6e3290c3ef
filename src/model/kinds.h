#pragma once
// The one list of record kinds (types stored as documents of their own), with
// their model names and their stores. Everything that names every kind is
// made from it: the relation targets that tags may name, the registry, the
// record-info list and collection names, the start-up check of the tables,
// the contracts' declarations, the aggregate of stores (dao/stores.h), the
// MongoDB stores' constructors and the tests' fakes. Adding a kind is adding
// its line here.
//
// Each entry is X(Type, "modelName", Stores, stores, Keeper): the kind's
// store is the contract dao::StoresDAO, held as the member stores_dao of the
// aggregate, and kept by the storage Keeper (Mongo: built by
// mongo::NewStoresDAO; Redis: the live stores the application builds).
//
//   #define DECLARE(Type, ...) struct Type;
//   FENDAL_RECORD_KINDS(DECLARE)

// The 30 kinds that relations may target (the registry AllModels), in
// model-name order.
#define FENDAL_REGISTERED_KINDS(X)                                                                  \
  X(Action, "action", Actions, actions, Mongo)                                                     \
  X(AgentAction, "agentAction", AgentActions, agent_actions, Mongo)                                \
  X(ApiKey, "apiKey", ApiKeys, api_keys, Mongo)                                                    \
  X(Chassis, "chassis", Chasses, chasses, Mongo)                                                   \
  X(ChassisType, "chassisType", ChassisTypes, chassis_types, Mongo)                                \
  X(Config, "config", Configs, configs, Mongo)                                                     \
  X(DataSource, "dataSource", DataSources, data_sources, Mongo)                                    \
  X(Device, "device", Devices, devices, Mongo)                                                     \
  X(DeviceType, "deviceType", DeviceTypes, device_types, Mongo)                                    \
  X(Endpoint, "endpoint", Endpoints, endpoints, Mongo)                                             \
  X(Facility, "facility", Facilities, facilities, Mongo)                                           \
  X(FileGroup, "fileGroup", FileGroups, file_groups, Mongo)                                        \
  X(FileInfo, "fileInfo", Files, files, Mongo)                                                     \
  X(Hat, "hat", Hats, hats, Mongo)                                                                 \
  X(HatType, "hatType", HatTypes, hat_types, Mongo)                                                \
  X(Invite, "invite", Invites, invites, Mongo)                                                     \
  X(Lambda, "lambda", Lambdas, lambdas, Mongo)                                                     \
  X(LambdaTriggerType, "lambdaTriggerType", LambdaTriggerTypes, lambda_trigger_types, Mongo)       \
  X(LinkedAccount, "linkedAccount", LinkedAccounts, linked_accounts, Mongo)                        \
  X(Plan, "plan", Plans, plans, Mongo)                                                             \
  X(Role, "role", Roles, roles, Mongo)                                                             \
  X(Service, "service", Services, services, Mongo)                                                 \
  X(ServiceInstance, "serviceInstance", ServiceInstances, service_instances, Mongo)                \
  X(SshKey, "sshKey", SshKeys, ssh_keys, Mongo)                                                    \
  X(StripeCheckoutSession, "stripeCheckoutSession", StripeCheckoutSessions, stripe_checkout_sessions, Redis) \
  X(Subscription, "subscription", Subscriptions, subscriptions, Mongo)                             \
  X(Tag, "tag", Tags, tags, Mongo)                                                                 \
  X(Team, "team", Teams, teams, Mongo)                                                             \
  X(Template, "template", Templates, templates, Mongo)                                             \
  X(User, "user", Users, users, Mongo)

// The 3 kinds that no relation targets.
#define FENDAL_UNREGISTERED_KINDS(X)                                                                        \
  X(Application, "application", Applications, applications, Mongo)                                        \
  X(RedfishComputerSystem, "redfishComputerSystem", RedfishComputerSystems, redfish_computer_systems, Mongo) \
  X(RedfishEthernetInterfaces, "redfishEthernetInterfaces", RedfishEthernetInterfaces,                     \
    redfish_ethernet_interfaces, Mongo)

// All 33.
#define FENDAL_RECORD_KINDS(X) FENDAL_REGISTERED_KINDS(X) FENDAL_UNREGISTERED_KINDS(X)

// The kinds kept in MongoDB whose records the record cache also copies into
// Redis (redis/caching_daos.h), each X(Type, "Noun") with the name its
// start-up line gives it ("<Noun> models will be cached in Redis").
#define FENDAL_CACHED_KINDS(X) X(Chassis, "Chassis") X(Device, "Device") X(Hat, "HAT") X(Team, "Team")
