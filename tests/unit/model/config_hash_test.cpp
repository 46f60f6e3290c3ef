// The configuration content key: its JSON text must match byte for byte,
// since stored configurations are found again by it.
#include <gtest/gtest.h>

#include "model/model.h"

using namespace fendal::model;

namespace {

// ComputeHash is expected to put these 16 bytes after the JSON text, or to return them alone when
// the text cannot be produced.
const Bytes kEmptyMD5 = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                         0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};

// Returns the content text, or "" after reporting the error, so that the comparison in the test
// fails as well.
std::string JsonOf(const Config& c) {
  auto j = c.ContentJson();
  EXPECT_TRUE(j.ok()) << j.error().Text();
  return j.ok() ? *j : "";
}

}  // namespace

TEST(ConfigHash, AgentOnlyIsJsonFollowedByDigestOfEmptyInput) {
  Config c;
  c.AgentID = "a1";
  c.Hash = Bytes{1, 2, 3};          // never part of the text
  c.DeletedAt = Time::FromUnix(5);  // nor this
  auto [got, err] = c.ComputeHash();
  EXPECT_FALSE(err);
  // The agent and the creation time are written even when nothing else is set. This text is 49
  // bytes long, so the expected key is 49 + 16 = 65 bytes: the text itself stays in the key.
  const std::string text = R"({"agent":"a1","createdAt":"0001-01-01T00:00:00Z"})";
  Bytes want(text.begin(), text.end());
  want.insert(want.end(), kEmptyMD5.begin(), kEmptyMD5.end());
  EXPECT_EQ(got, want);
}

TEST(ConfigHash, FullConfigurationGolden) {
  Config c;
  c.ID = "c1";
  c.AgentID = "ag";
  c.AptKeyFileIDs = std::vector<std::string>{};  // present but empty: left out (JSON omit)
  c.AptSources = std::vector<ConfigAptSource>{{"deb", std::nullopt, "", "http://x/?a=1&b=<2>"},
                                              {"deb-src", std::vector<std::string>{}, "stable", "u"}};
  ConfigFileDeploy fb{"/b", std::vector<std::string>{}, 3, true, 0u, 420};
  ConfigFileDeploy fa;
  fa.DestPath = "/a";
  // Inserted as b then a but written as a then b: map order keeps the key independent of how the
  // bundle was filled.
  c.Bundles = std::vector<ConfigBundle>{{std::map<std::string, ConfigFileDeploy>{{"b", fb}, {"a", fa}}, "bun", {}}};
  // Here zero ports and an empty socket path are written, under capitalised keys; the stored BSON
  // form leaves them out. The two encodings must not be assumed to share names or omission rules.
  c.Endpoints = std::vector<ConfigEndpoint>{{"e1", "<b>", "web", std::nullopt, 0, 0, ""}};
  c.FileInfos = std::vector<std::optional<FileInfo>>{FileInfo{"f1", "a.txt", 12, Time::FromUnix(1614834367, 100000000)},
                                                     std::nullopt};
  c.IndicatorLED = "";  // present: written even though empty
  c.Lambdas = std::vector<ConfigLambda>{{"l1", std::nullopt, "", "text/x-lua", ""}};
  c.LuaModules = std::vector<ConfigLuaModule>{{"m\xff\xe2\x80\xa8\xe2\x80\xa9\"\\\n\x01&", ""}};
  c.ServiceInstances = std::vector<ConfigServiceInstance>{{"d", std::nullopt, "p", "s"},
                                                          {"", std::map<std::string, std::string>{}, "", ""}};
  // Started is left out when false, while the empty service file is still written.
  c.SystemdServices = std::vector<ConfigSystemdService>{{"svc", "", false}, {"on", "f9", true}};
  // All nine digits are kept, so a time cut to milliseconds by storage changes the key.
  c.CreatedAt = Time::FromUnix(1614834367, 123456789);
  EXPECT_EQ(JsonOf(c),
            R"({"id":"c1","agent":"ag",)"
            R"("aptSources":[{"archiveType":"deb","components":null,)"
            R"("repositoryUrl":"http://x/?a=1\u0026b=\u003c2\u003e"},)"
            R"({"archiveType":"deb-src","components":[],"distribution":"stable","repositoryUrl":"u"}],)"
            R"("bundles":[{"fileDeploys":{"a":{"destPath":"/a","excludeDirs":null,"size":0,"unarchive":false,)"
            R"("unixFileMode":0},"b":{"destPath":"/b","excludeDirs":[],"size":3,"unarchive":true,)"
            R"("unarchiveStripComponents":0,"unixFileMode":420}},"name":"bun"}],)"
            R"("endpoints":[{"id":"e1","description":"\u003cb\u003e","name":"web","TcpPort":0,"UdpPort":0,)"
            R"("UnixDomainSocketPath":""}],)"
            R"("fileInfos":[{"ID":"f1","Filename":"a.txt","Size":12,"CreatedAt":"2021-03-04T05:06:07.1Z"},null],)"
            R"("indicatorLED":"",)"
            R"("lambdas":[{"id":"l1","luaModules":null,"scriptContentType":"text/x-lua","triggerType":""}],)"
            R"("luaModules":[{"module":"m\ufffd\u2028\u2029\"\\\n\u0001\u0026"}],)"
            R"("serviceInstances":[{"dashboardUrl":"d","metadata":null,"plan":"p","service":"s"},)"
            R"({"dashboardUrl":"","metadata":{},"plan":"","service":""}],)"
            R"("systemdServices":[{"name":"svc","serviceFile":""},{"name":"on","serviceFile":"f9","started":true}],)"
            R"("createdAt":"2021-03-04T05:06:07.123456789Z"})");
}

TEST(ConfigHash, TimeOutsideYearRangeGivesDigestAloneAndError) {
  Config c;
  c.CreatedAt = Time::FromUnix(253402300800);  // 10000-01-01
  auto [got, err] = c.ComputeHash();
  EXPECT_TRUE(err);
  // On error the result is not empty: it still holds the digest, so callers must look at the error
  // to tell a usable key.
  EXPECT_EQ(got, kEmptyMD5);
  // The last nanosecond before the limit must still be written, which pins the boundary from both
  // sides.
  c.CreatedAt = Time::FromUnix(253402300799, 999999999);  // 9999-12-31T23:59:59.999999999Z
  EXPECT_EQ(JsonOf(c), R"({"agent":"","createdAt":"9999-12-31T23:59:59.999999999Z"})");
}
