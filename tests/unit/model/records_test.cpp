// Record operations: Assign with its per-kind exceptions, Equals, hashes and
// the small helpers of some kinds.
#include <gtest/gtest.h>

#include <cmath>

#include "model/model.h"
#include "model/util_maps.h"
#include "unit/model/fixtures.h"

using namespace fendal::model;

namespace {
std::string Hex(const Bytes& b) {
  static const char k[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {k[c >> 4], k[c & 15]};
  return s;
}
}  // namespace

TEST(Assign, NeverCopiesIdOrAuditButAlwaysUpdatedBy) {
  Tag stored;
  stored.ID = "t";
  stored.CreatedAt = Time::FromUnix(1);
  stored.CreatedByUserID = "creator";
  stored.DeletedAt = Time::FromUnix(2);
  stored.DeletedByUserID = "deleter";
  stored.UpdatedAt = Time::FromUnix(3);
  stored.Name = "old";
  stored.Description = "old";
  Tag in;
  in.ID = "other";
  in.CreatedAt = Time::FromUnix(9);
  in.CreatedByUserID = "x";
  in.UpdatedAt = Time::FromUnix(9);
  in.UpdatedByUserID = "editor";
  in.Name = "new";
  Tag want = stored;
  want.Name = "new";
  want.Description = "";  // left out of the request: cleared
  want.UpdatedByUserID = "editor";
  stored.Assign(in);
  EXPECT_EQ(stored.ID, "t");
  EXPECT_EQ(stored.CreatedAt, Time::FromUnix(1));
  EXPECT_EQ(stored.CreatedByUserID, "creator");
  EXPECT_EQ(stored.DeletedAt, std::optional<Time>(Time::FromUnix(2)));
  EXPECT_EQ(stored.DeletedByUserID, "deleter");
  EXPECT_EQ(stored.UpdatedAt, Time::FromUnix(3));
  EXPECT_EQ(stored.UpdatedByUserID, "editor");
  EXPECT_EQ(stored.Name, "new");
  EXPECT_EQ(stored.Description, "");
}

TEST(Assign, DeviceExceptions) {
  Device stored = fixtures::FullDevice();
  Device in;
  in.ReservedByServiceInstanceID = "si9";
  in.ReservedAt = Time::FromUnix(7);
  in.ReservedByUserID = "u9";
  in.DebHostArch = "amd64";
  stored.Assign(in);
  EXPECT_EQ(stored.AgentID, "agent1");   // empty in the argument: kept
  EXPECT_EQ(stored.ConfigID, "cfg1");    // likewise
  EXPECT_EQ(stored.Description, "");     // cleared
  EXPECT_EQ(stored.DebHostArch, "arm64");  // never changed
  EXPECT_EQ(stored.ReservedAt, fixtures::FullDevice().ReservedAt);
  EXPECT_EQ(stored.ReservedByUserID, "u3");
  EXPECT_EQ(stored.ReservedByServiceInstanceID, "si9");  // taken
  EXPECT_FALSE(stored.TagIDs.has_value());  // an absent list makes the receiver's absent
  EXPECT_FALSE(stored.AncestorChassisIDs.has_value());
  in.AgentID = "agent2";
  in.ConfigID = "cfg2";
  stored.Assign(in);
  EXPECT_EQ(stored.AgentID, "agent2");
  EXPECT_EQ(stored.ConfigID, "cfg2");
}

TEST(Assign, KindsThatKeepAField) {
  Application app;
  app.RunAtDeviceID = "d1";
  Application update;
  update.Name = "renamed";
  update.RunAtDeviceID = "d2";
  app.Assign(update);
  EXPECT_EQ(app.Name, "renamed");
  EXPECT_EQ(app.RunAtDeviceID, "d1");

  ServiceInstance si;
  si.UserID = "u1";
  si.PlanID = "p1";
  ServiceInstance in;
  si.Assign(in);
  EXPECT_EQ(si.UserID, "u1");
  EXPECT_EQ(si.PlanID, "");
  in.UserID = "u2";
  si.Assign(in);
  EXPECT_EQ(si.UserID, "u2");

  Service svc;
  svc.LambdaIDs = std::vector<std::string>{"l1"};
  Service sin;
  sin.Name = "s";
  svc.Assign(sin);
  EXPECT_EQ(svc.LambdaIDs, std::optional<std::vector<std::string>>(std::vector<std::string>{"l1"}));
  EXPECT_EQ(svc.Name, "s");

  Endpoint ep;
  ep.OwnerServiceInstanceID = "si1";
  Endpoint ein;
  ein.OwnerServiceInstanceID = "si2";
  ein.TcpPort = 22;
  ep.Assign(ein);
  EXPECT_EQ(ep.OwnerServiceInstanceID, "si1");
  EXPECT_EQ(ep.TcpPort, 22u);

  Facility f;
  Facility fin;
  fin.Location.Placement = RedfishLocationPlacement{"", "R1", 1, "", ""};
  f.Assign(fin);
  fin.Location.Placement->Rack = "R2";  // the receiver shares nothing with the argument
  EXPECT_EQ(f.Location.Placement->Rack, "R1");
}

TEST(Equals, Cases) {
  EXPECT_FALSE(Device{}.Equals(nullptr));

  // Chassis: ancestors, id and audit do not count.
  Chassis a, b;
  a.Name = b.Name = "c";
  b.ID = "x";
  b.AncestorChassisIDs = std::vector<std::string>{"p"};
  b.CreatedAt = Time::FromUnix(5);
  b.UpdatedByUserID = "u";
  EXPECT_TRUE(a.Equals(&b));
  b.DepthMM = 1.0f;
  EXPECT_FALSE(a.Equals(&b));

  // Device: DebHostArch counts, reservations do not.
  Device d1 = fixtures::FullDevice(), d2 = fixtures::FullDevice();
  d2.ReservedByServiceInstanceID = "other";
  d2.ReservedAt.reset();
  EXPECT_TRUE(d1.Equals(&d2));
  d2.DebHostArch = "x";
  EXPECT_FALSE(d1.Equals(&d2));
  // Free-form data compares by rendering: 1 equals 1.0 and "1".
  d2 = d1;
  d2.OEM = AnyMap{{"i32", 7.0}, {"i64", "1099511627776"}, {"f", 1.5},
                  {"list", AnyList{Any("x"), Any(true), Any()}}, {"map", AnyMap{{"k", Any("v")}}}};
  EXPECT_TRUE(d1.Equals(&d2));

  // Lambda run-at tags as sets.
  Lambda l1, l2;
  l1.RunAtDevicesWithTagIDs = std::vector<std::string>{"a", "b", "a"};
  l2.RunAtDevicesWithTagIDs = std::vector<std::string>{"b", "a"};
  EXPECT_TRUE(l1.Equals(&l2));
  l2.RunAtDevicesWithTagIDs.reset();
  l1.RunAtDevicesWithTagIDs = std::vector<std::string>{};
  EXPECT_TRUE(l1.Equals(&l2));
  l1.LuaRocksModules = std::vector<LuaRocksModule>{};  // absent counts as length 0
  EXPECT_TRUE(l1.Equals(&l2));
  l1.LuaRocksModules = std::vector<LuaRocksModule>{{"m", "1", std::nullopt}};
  l2.LuaRocksModules = std::vector<LuaRocksModule>{{"m", "1", std::map<std::string, std::string>{}}};
  EXPECT_FALSE(l1.Equals(&l2));  // module maps: absent differs from empty

  // Team: absent list differs from empty.
  Team t1, t2;
  t2.DeviceIDs = std::vector<std::string>{};
  EXPECT_FALSE(t1.Equals(&t2));

  // Service: absent tags and metadata equal empty ones.
  Service s1, s2;
  s2.Tags = std::vector<std::string>{};
  s2.Metadata = std::map<std::string, std::string>{};
  EXPECT_TRUE(s1.Equals(&s2));
  s2.Metadata = std::map<std::string, std::string>{{"k", ""}};
  EXPECT_FALSE(s1.Equals(&s2));  // different numbers of entries
  s1.Metadata = std::map<std::string, std::string>{{"j", ""}};
  EXPECT_TRUE(s1.Equals(&s2));  // j, missing from the other, reads as empty there
  s1.Metadata = std::map<std::string, std::string>{{"k", "v"}};
  EXPECT_FALSE(s1.Equals(&s2));

  // User passwords: absent equals empty bytes.
  User u1, u2;
  u2.Password = Bytes{};
  EXPECT_TRUE(u1.Equals(&u2));
  u2.Password = Bytes{1};
  EXPECT_FALSE(u1.Equals(&u2));

  // Float NaN equals nothing; capabilities always equal.
  Chassis n1, n2;
  n1.WeightKG = n2.WeightKG = std::numeric_limits<float>::quiet_NaN();
  EXPECT_FALSE(n1.Equals(&n2));
  HatCapabilities h;
  EXPECT_TRUE(h.Equals(&h));
}

TEST(MapEquals, Cases) {
  using fendal::util::MapOfStringToInterfaceEquals;
  using fendal::util::MapOfStringToStringEquals;
  using SM = std::map<std::string, std::string>;
  EXPECT_FALSE(MapOfStringToStringEquals(std::nullopt, SM{}));
  EXPECT_TRUE(MapOfStringToStringEquals(std::nullopt, std::nullopt));
  EXPECT_TRUE(MapOfStringToStringEquals(SM{{"x", ""}}, SM{{"y", ""}}));
  EXPECT_FALSE(MapOfStringToStringEquals(SM{{"x", "1"}}, SM{{"x", "2"}}));
  EXPECT_TRUE(MapOfStringToInterfaceEquals(AnyMap{{"n", int32_t{1}}}, AnyMap{{"n", "1"}}));
  EXPECT_TRUE(MapOfStringToInterfaceEquals(AnyMap{{"n", int64_t{1}}}, AnyMap{{"n", 1.0}}));
  EXPECT_TRUE(MapOfStringToInterfaceEquals(AnyMap{{"x", Any()}}, AnyMap{{"y", int32_t{2}}}));
  EXPECT_FALSE(MapOfStringToInterfaceEquals(AnyMap{{"x", int32_t{1}}}, AnyMap{{"y", int32_t{1}}}));
}

// Texts in place (up to 15 bytes) and on the heap, as keys and values,
// through copies, moves, look-ups, insertion out of order and erasure.
TEST(AnyValues, TextsAndMapsOfEveryLength) {
  std::vector<std::string> texts;
  for (size_t n : {0, 1, 14, 15, 16, 17, 1000}) texts.push_back(std::string(n, static_cast<char>('a' + n % 26)));
  AnyMap m;
  for (auto it = texts.rbegin(); it != texts.rend(); ++it) m[*it] = Any(*it + "!");
  ASSERT_EQ(m.size(), texts.size());
  AnyMap copy = m;
  AnyMap moved = std::move(copy);
  EXPECT_EQ(moved, m);
  std::string prev;
  bool first = true;
  for (const auto& [k, v] : moved) {
    EXPECT_TRUE(first || prev < k.view()) << "keys out of order";
    first = false;
    prev = k.str();
    EXPECT_EQ(v.Get<AnyText>()->view(), k.str() + "!");
  }
  for (const std::string& t : texts) {
    ASSERT_TRUE(moved.contains(t)) << t.size();
    moved.erase(moved.find(t));
    EXPECT_FALSE(moved.contains(t));
  }
  EXPECT_TRUE(moved.empty());
  EXPECT_EQ(m.size(), texts.size());
  // Values of other kinds are equal only to the same kind and value.
  EXPECT_NE(Any(int32_t{1}), Any(int64_t{1}));
  EXPECT_NE(Any(1.0), Any(int32_t{1}));
  EXPECT_EQ(Any(AnyList{Any(texts.back()), Any()}), Any(AnyList{Any(texts.back()), Any()}));
  EXPECT_NE(Any(std::nan("")), Any(std::nan("")));
}

TEST(Hashes, ApiKeyFileInfoAndContents) {
  ApiKey k;
  k.ID = "k1";
  k.Key = "secret";
  k.Description = "d";
  k.CreatedByUserID = "u1";
  EXPECT_EQ(Hex(k.Hash()), "fc4a082dee3d2cd71dab1c1540f29e9a");  // zero times, no deletion
  k.CreatedAt = Time::FromUnix(1614834367, 123456789);
  k.DeletedAt = Time{};
  EXPECT_EQ(Hex(k.Hash()), "e9f2e0ed250356855216c36f6c236cd5");

  FileInfo f{"", "a.txt", 12, {}};
  EXPECT_EQ(Hex(f.ComputeHash()), "fc0848dc04b979d1856d569bdfe9f814");  // MD5("a.txt12")
  EXPECT_EQ(Hex(FileInfo::ComputeHashForContents({})), "d41d8cd98f00b204e9800998ecf8427e");
}

// File contents are bytes, not text: a NUL or a byte above 0x7f is hashed as
// it stands, and nothing stops at the first NUL.
TEST(Hashes, ContentsAreHashedAsBytes) {
  EXPECT_EQ(Hex(FileInfo::ComputeHashForContents(Bytes{0x00, 0xff, 0x80, 0x0a})), "1f6d00cbabcca8fc08047742afdf6cf0");
  EXPECT_NE(FileInfo::ComputeHashForContents(Bytes{0x00, 0x01}), FileInfo::ComputeHashForContents(Bytes{0x00}));
}

TEST(RecordHelpers, DeployDisplayNameBullets) {
  Device dev;
  dev.ID = "d1";
  dev.TagIDs = std::vector<std::string>{"a", "b"};
  Lambda l;
  l.RunAtAllDevices = true;
  EXPECT_FALSE(l.ShouldDeployToDevice(dev));
  l.RunAtDevicesWithTagIDs = std::vector<std::string>{"a", "c"};
  EXPECT_FALSE(l.ShouldDeployToDevice(dev));
  l.RunAtDeviceID = "d1";
  EXPECT_TRUE(l.ShouldDeployToDevice(dev));
  l.RunAtDeviceID = "";
  l.RunAtDevicesWithTagIDs = std::vector<std::string>{"b", "a"};
  EXPECT_TRUE(l.ShouldDeployToDevice(dev));

  User u;
  EXPECT_EQ(u.DisplayName(), "  ");
  u.First = "F";
  u.Last = "L";
  u.Username = "U";
  EXPECT_EQ(u.DisplayName(), "F L U");
  u.Email = "E";
  EXPECT_EQ(u.DisplayName(), "F L <E>");

  Plan p;
  EXPECT_TRUE(p.GetBullets().empty());
  p.Metadata = AnyMap{{"bullets", AnyList{Any("fast"), Any(int32_t{3}), Any(2.5)}}};
  EXPECT_EQ(p.GetBullets(), (std::vector<std::string>{"fast", "3", "2.5"}));
  p.Metadata = AnyMap{{"bullets", "not a list"}};
  EXPECT_TRUE(p.GetBullets().empty());
}

// A free-form map sent back as the API shows it (a time as its text, every
// number a double) keeps the forms its values are stored in, at any depth;
// a value that changed, or is new, is taken as sent.
TEST(Assign, FreeFormMapsKeepTheFormsTheirValuesAreStoredIn) {
  Chassis stored;
  stored.OEM = AnyMap{{"t", Any(Time::FromUnix(0))},
                      {"i", Any(int32_t{7})},
                      {"big", Any(int64_t{9007199254740993})},
                      {"m", Any(AnyMap{{"t", Any(Time::FromUnix(1))}, {"gone", Any(true)}})},
                      {"changed", Any(Time::FromUnix(2))}};
  Chassis sent;
  sent.OEM = AnyMap{{"t", Any("1970-01-01T00:00:00Z")},
                    {"i", Any(7.0)},
                    {"big", Any(9007199254740992.0)},  // the nearest double: not the same text
                    {"m", Any(AnyMap{{"t", Any("1970-01-01T00:00:01Z")}})},
                    {"changed", Any("1970-01-01T00:00:03Z")},
                    {"new", Any(1.0)}};
  stored.Assign(sent);
  ASSERT_TRUE(stored.OEM.has_value());
  const AnyMap& m = *stored.OEM;
  EXPECT_EQ(m.at("t"), Any(Time::FromUnix(0)));
  EXPECT_EQ(m.at("i"), Any(int32_t{7}));
  EXPECT_EQ(m.at("big"), Any(9007199254740992.0));
  EXPECT_EQ(m.at("m"), Any(AnyMap{{"t", Any(Time::FromUnix(1))}}));
  EXPECT_EQ(m.at("changed"), Any("1970-01-01T00:00:03Z"));
  EXPECT_EQ(m.at("new"), Any(1.0));
  EXPECT_EQ(m.size(), 6u);
  // An absent map stays absent.
  Chassis none;
  stored.Assign(none);
  EXPECT_FALSE(stored.OEM.has_value());
}
