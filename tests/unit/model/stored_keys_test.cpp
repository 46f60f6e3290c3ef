// Stored keys and omission marks of every table, in declaration order ("?"
// marks the omission rule). A wrong key or mark changes stored documents.
#include <gtest/gtest.h>

#include <map>

#include "model/model.h"

using namespace fendal::model;

// Each table is flattened to one string and compared with its row, so a renamed key, a flipped
// mark, a moved field, an added field and a removed one all fail in the same way. A deliberate
// change to a table needs the matching edit in its row here.
TEST(StoredKeys, EveryTableInDeclarationOrder) {
  // Keyed by type name, so the rows themselves may stand in any order, but the text inside a row
  // may not. Spelling counts down to the case: Subscription has "MetricFamilyRegex" with a
  // capital, and tidying it would be a change of key. Neither the marks nor the closing fields are
  // uniform. User has "_id" where Team has "_id?", ChassisType has "deletedAt?" but no
  // "deletedBy?", and AgentAction puts "updatedAt?" before "deletedAt?". Copy a new row from its
  // own table, not from a neighbour.
  const std::map<std::string, std::string> want = {
      {"Device", "_id?,agent?,ancestorChasses,ancestorFacilities,assetTag?,chassis?,compatiblePlans?,config?,debHostArch,description?,deviceType?,endpoints?,hat?,identScheme?,ipv4AddrByInterface?,ipv6AddrByInterface?,lastHostname,lastIpAddr,macAddrByInterface?,macAddrs?,manufacturer?,model?,name?,netbootProfile?,oem?,ownerTeam?,ownerUser?,serialNumber?,serviceInstances?,tags?,tainted?,uuid?,createdAt,createdBy,deletedAt?,deletedBy?,reservedAt?,reservedByServiceInstance?,reservedBy?,updatedAt?,updatedBy?"},
      {"Chassis", "_id?,ancestorChasses,ancestorFacilities,assetTag?,chassisType?,children?,depth?,description?,devices?,environmentalClass?,facility?,height?,hotPluggable?,manufacturer?,minPower?,model?,name,oem?,ownerTeam?,ownerUser?,parent?,partNumber?,replaceable?,serialNumber?,sku?,tags?,tainted?,thermalDirection?,thermalManagedByParent?,type,uuid?,version?,weight?,width?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"ChassisCapabilities", "deviceCapacity,hasNodeIdentLED"},
      {"ChassisType", "_id?,capabilities,imageFileInfo?,manufacturer,model,partNumber?,type,url?,createdAt,createdBy,deletedAt?,updatedAt?,updatedBy?"},
      {"DeviceType", "_id?,imageFileInfo?,manufacturer,model,partNumber?,createdAt,createdBy,deletedAt?,updatedAt?,updatedBy?"},
      {"Hat", "_id?,device?,hatType?,description?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"HatCapabilities", ""},
      {"HatType", "_id?,capabilities,imageFileInfo?,manufacturer,model,partNumber?,url?,createdAt,createdBy,deletedAt?,updatedAt?,updatedBy?"},
      {"RedfishLocationContact", "contactName?,emailAddress?,phoneNumber?"},
      {"RedfishLocationOem", "pattern"},
      {"RedfishLocationPartLocation", "locationOrdinalValue?,locationType?,orientation?,reference?,serviceLabel?"},
      {"RedfishLocationPlacement", "additionalInfo?,rack?,rackOffset?,rackOffsetUnits?,row?"},
      {"RedfishLocationPostalAddress", "additionalCode?,additionalInfo?,building?,city?,community?,country?,district?,division?,floor?,houseNumber?,houseNumberSuffix?,landmark?,leadingStreetDirection?,name?,neighborhood?,placeType?,poBox?,postalCode?,road?,roadBranch?,roadPostModifier?,roadPreModifier?,roadSection?,roadSubBranch?,room?,seat?,street?,streetSuffix?,territory?,trailingStreetSuffix?,unit?"},
      {"RedfishLocation", "altitudeMeters?,contacts?,description?,facilities?,latitude?,longitude?,name,oem?,partLocation?,placement?,postalAddress?"},
      {"Facility", "_id?,chasses?,children?,description?,location?,name,ownerTeam?,ownerUser?,parent?,type?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Tag", "_id?,description?,htmlColor?,name,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"User", "_id,email,emailConfirmed?,first,last,linkedAccounts?,password,roles?,serviceInstances?,teams?,username,createdAt,deletedAt?,updatedAt?,updatedBy?"},
      {"Team", "_id?,chasses?,description?,devices?,facilities?,lambdas?,lambdaTriggerTypes?,members?,name,owner?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Role", "_id?,name,displayName,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Invite", "_id?,description?,recipientEmail?,team?,type,createdAt,createdBy,deletedAt?,deletedBy?"},
      {"ApiKey", "_id,description?,key,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"SshKey", "_id,fingerprint,name,publicKey,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"LinkedAccountIdentity", "email?,emailVerified,preferredUsername?,userId?,username?"},
      {"LinkedAccount", "_id?,identity?,idp,user,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Service", "_id,description?,displayName?,imageFileInfo?,imageUrl?,lambdas?,longDescription,metadata,name,planUpdateable,tags?,visible,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Plan", "_id,description,displayName,free,metadata,name,privateMetadata,service,visible,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"ServiceInstance", "_id,agents?,dashboardUrl,devices?,endpoints?,metadata,plan,privateMetadata,service,sshKeys?,stripeSubscription?,user,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Endpoint", "_id?,description?,device?,name,ownerServiceInstance?,serviceInstance?,supportedProtocolSchemes?,tcpPort?,udpPort?,uds?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Subscription", "_id?,captureInterval,MetricFamilyRegex,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"StripeCheckoutSession", "_id?,afterSuccessUrl,cancelUrl,clientReference,existingServiceInstance?,plan,stripeCustomer,stripeId,stripePrices,stripeProduct,stripeUrl,successUrl,createdAt,createdBy,deletedAt?"},
      {"Application", "_id?,name,runAtDevice?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"LuaRocksModule", "module,version,fileInfosByModule"},
      {"Lambda", "_id?,description?,fileInfos?,luaRocksModules?,name,ownerTeam?,ownerUser?,runAtAllDevices,runAtDevice?,runAtDevicesWithTags?,script,scriptContentType,service?,triggerType?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"LambdaTriggerType", "_id?,description,name,ownerTeam?,ownerUser?,script?,scriptContentType?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"DataSource", "_id?,description?,name,ownerTeam?,ownerUser?,properties?,type,url,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"Template", "_id,contents,name,service?,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"FileGroup", "_id?,description?,fileInfos?,name,createdAt,createdBy,deletedAt?,deletedBy?,updatedAt?,updatedBy?"},
      {"FileInfo", "_id?,filename?,size,createdAt"},
      {"Action", "_id?,devices?,metadata?,verb,createdAt,createdBy,deletedAt?,deletedBy?"},
      {"AgentAction", "_id?,action,actionVerb,attempted,device,log,metadata?,received,sent,succeeded,createdAt,updatedAt?,deletedAt?"},
      {"ConfigAptSource", "archiveType,components,distribution?,repositoryUrl"},
      {"ConfigFileDeploy", "destPath,excludeDirs,size,unarchive,unarchiveStripComponents?,unixFileMode"},
      {"ConfigBundle", "fileDeploys?,name,packageDependencies?"},
      {"ConfigEndpoint", "id,description?,name,supportedProtocolSchemes?,tcpPort?,udpPort?,uds?"},
      {"ConfigLuaModule", "module,scriptFile?"},
      {"ConfigLambda", "id,luaModules,scriptFile?,scriptContentType,triggerType"},
      {"ConfigLambdaTriggerType", "id,luaModules,scriptFile?,scriptContentType"},
      {"ConfigServiceInstance", "dashboardUrl,metadata,plan,service"},
      {"ConfigSystemdService", "name,serviceFile?,started?"},
      {"Config", "_id?,agent,aptKeyFiles?,aptSources?,bundles?,chassis?,chassisType?,deviceType?,endpoints?,files?,fileInfos?,hash,hat?,hatType?,indicatorLED?,lambdas?,lambdaTriggerTypes?,luaModules?,serviceInstances?,subscriptions?,systemdServices?,createdAt,deletedAt?"},
      {"RedfishComputerSystemAction", "allowableValues?,name"},
      {"RedfishMemorySummary", "totalSystemMemoryGib?,totalSystemPersistentMemoryGib?"},
      {"RedfishProcessorSummary", "coreCount?,count?,logicalProcessorCount?"},
      {"RedfishComputerSystem", "_id?,actions?,biosVersion?,hostName?,lastResetTime?,manufacturer?,memorySummary?,model?,oem?,partNumber?,processorSummary?,serialNumber?,sku?,subModel?,uuid?,updatedAt?"},
      {"RedfishEthernetInterfaceDHCPv4", "dhcpEnabled?,fallbackAddress?,useDnsServers?,useDomainName?,useGateway?,useNtpServers?,useStaticRoutes?"},
      {"RedfishEthernetInterfaceDHCPv6", "operatingMode?,useDnsServers?,useDomainName?,useNtpServers?,useRapidCommit?"},
      {"RedfishIPv4Address", "address?,addressOrigin?,gateway?,subnetMask?"},
      {"RedfishIPv6Address", "address?,addressOrigin?,addressState?,prefixLength?"},
      {"RedfishIPv6AddressPolicy", "label?,precedence?,prefix?"},
      {"RedfishIPv6StaticAddress", "address?,prefixLength?"},
      {"RedfishIPv6GatewayStaticAddress", "address,prefixLength?"},
      {"RedfishEthernetInterfaceStatelessAddressAutoConfig", "ipv4AutoConfigEnabled?,ipv6AutoConfigEnabled?"},
      {"GetRedfishEthernetInterfacesResponse_VLAN", "tagged?,vlanEnable?,vlanId?,vlanPriority?"},
      {"RedfishEthernetInterface", "autoNeg?,dhcpv4?,dhcpv6?,ethernetInterfaceType?,fqdn?,fullDuplex?,hostName?,ipv4Addresses?,ipv4StaticAddresses?,ipv6Addresses?,ipv6AddressPolicy_table?,ipv6DefaultGateway?,ipv6StaticAddresses?,ipv6StaticDefaultGateways?,linkStatus?,macAddress?,maxIpv6StaticAddresses?,mtuSize?,nameServers?,permanentMacAddress?,speedMbps?,statelessAddressAutoConfig?,staticNameServers?,teamMode?,uefiDevicePath?,vlan?"},
      {"RedfishEthernetInterfaces", "_id?,interfaces?,updatedAt?"},
  };
  // The loop below looks up rows by table and so would never notice a row whose table is gone.
  // Equal counts close that gap: if every table finds its own row and the numbers agree, no row is
  // left over. A type name entered twice in the map collapses to one entry and also shows up here
  // as a count that is too small.
  ASSERT_EQ(want.size(), AllRecordInfos().size());
  // Takes in more than the registered kinds: nested value records such as RedfishLocationPlacement
  // and ConfigAptSource have rows too, because their keys are written inside the documents that
  // hold them.
  for (const RecordInfo* info : AllRecordInfos()) {
    // Declared inside the loop so that each table starts from an empty string. A table without
    // fields leaves it empty, and its row must then be empty as well.
    std::string got;
    // Fields are taken in the order the table lists them and are not sorted, which is what makes
    // the comparison sensitive to declaration order.
    for (const FieldInfo& f : info->fields) {
      // The comma goes in front of every key but the first, so there is none at the end. For
      // ConfigLuaModule, "module" is added bare and then ",scriptFile?" follows, giving
      // "module,scriptFile?".
      if (!got.empty()) got += ",";
      // The mark comes from the field's omit flag alone, not from its type or value. The
      // parentheses are needed because ?: binds more loosely than +; without them the whole sum
      // would become the condition.
      got += std::string(f.bson_key) + (f.omit ? "?" : "");
    }
    // find is used because want is const and operator[] would not compile on it. It also keeps an
    // unknown table apart from a known one whose row is empty.
    auto it = want.find(std::string(info->type_name));
    // This has to be an ASSERT, since the next line dereferences the iterator and must not do so
    // at the end of the map. A table without a row therefore ends the test, and the tables after
    // it are not compared.
    ASSERT_NE(it, want.end()) << info->type_name;
    // An EXPECT, so one run reports every table that differs. The failure prints both full
    // strings, and the first point where they part shows the field to look at.
    EXPECT_EQ(got, it->second) << info->type_name;
  }
}
