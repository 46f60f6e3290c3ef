// Device configurations (stored once per content, the agent's device pointed
// at them) and stored files (uploads in chunks, de-duplicated; downloads in
// chunks), over in-memory stores.
#include <gtest/gtest.h>

#include "inventory_fixture.h"
#include "serde/device_config.h"
#include "support/patterned_bytes.h"

namespace fendal::service::testing {
namespace {

using ::grpc::StatusCode;

// Calls the configuration and file handlers through a gRPC stub, then checks the answer together
// with what the in-memory stores and the log hold afterwards. The fixture's helpers each build one
// request and run one call on its own context. Tests put records straight into the stores first
// and count store operations after, so a handler that answers correctly but writes too much still
// fails. Uploads and downloads are driven to the end of their streams, because the final status is
// known only there.
std::string Pattern(size_t n) { return fendal::testing::PatternedBytes<std::string>(n, 1); }
// Has to give the same bytes as Pattern for equal n: this one fills the store, and the downloaded
// chunks are compared with the other.
model::Bytes PatternBytes(size_t n) { return fendal::testing::PatternedBytes<model::Bytes>(n, 1); }

// The length is passed because the sixth byte is zero; built from the pointer alone, the string
// would end after five bytes.
const std::string kEmptyMD5("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16);

class ConfigsFilesTest : public InventoryTest {
 protected:
  void PutDevice(const std::string& id, const std::string& agent, const std::string& config = "") {
    model::Device d;
    d.ID = id;
    d.AgentID = agent;
    d.ConfigID = config;
    // A marker no configuration call sends, so a handler that wrote back a whole device of its own
    // making would show up as a lost name.
    d.Name = "keep-me";
    devices.Put(d);
  }
  ::grpc::Status CreateOrFind(const pb::DeviceConfig& config, pb::CreateOrFindDeviceConfigResponse* resp) {
    pb::CreateOrFindDeviceConfigRequest req;
    *req.mutable_device_config() = config;
    // A gRPC client context serves a single call, so each helper takes a new one.
    auto ctx = Ctx();
    return Stub().CreateOrFindDeviceConfig(ctx.get(), req, resp);
  }
  // Equal agents give equal content, which the de-duplication tests rely on. No id is set, so the
  // stored record's id comes from the service's side.
  static pb::DeviceConfig Config(const std::string& agent) {
    pb::DeviceConfig c;
    c.set_agent_id(agent);
    c.add_file_ids("f1");
    return c;
  }

  // Uploads `chunks` after a first message with `info` (none: no file info).
  ::grpc::Status Upload(const std::optional<pb::FileInfo>& info, const std::vector<std::string>& chunks,
                        pb::StreamUploadedFileResponse* resp) {
    auto ctx = Ctx();
    auto writer = Stub().StreamUploadedFile(ctx.get(), resp);
    pb::StreamUploadedFileRequest first;
    // Without info the first message is still sent, but empty. That is how a test reaches the
    // handler's refusal of a first message that lacks a FileInfo.
    if (info) *first.mutable_file_info() = *info;
    writer->Write(first);
    for (const auto& chunk : chunks) {
      pb::StreamUploadedFileRequest next;
      next.set_chunk(chunk);
      // Write returns false once the stream is broken or the server has already answered. Further
      // chunks are pointless then, and Finish below still yields the status.
      if (!writer->Write(next)) break;
    }
    // Tells the server that no chunk follows. Without it a handler reading to the end of the
    // upload would wait, and Finish with it.
    writer->WritesDone();
    return writer->Finish();
  }
  static pb::FileInfo Info(const std::string& name, uint32_t size) {
    pb::FileInfo f;
    f.set_filename(name);
    f.set_size(size);
    return f;
  }
  // The chunks of a download, and its status.
  std::pair<std::vector<std::string>, ::grpc::Status> Download(const std::string& id) {
    pb::StreamDownloadedFileRequest req;
    req.set_id(id);
    auto ctx = Ctx();
    auto reader = Stub().StreamDownloadedFile(ctx.get(), req);
    std::vector<std::string> chunks;
    pb::StreamDownloadedFileResponse chunk;
    while (reader->Read(&chunk)) chunks.push_back(chunk.chunk());
    // Finish comes after Read has returned false, when all messages are drained. Chunks received
    // before a failure are returned beside its status, which the test of a partly failed download
    // needs.
    return {chunks, reader->Finish()};
  }
};

TEST_F(ConfigsFilesTest, EqualContentIsStoredOnceAndOnlyTheDevicesReferenceIsWritten) {
  PutDevice("D", "agent-1");
  pb::CreateOrFindDeviceConfigResponse first;
  ASSERT_TRUE(CreateOrFind(Config("agent-1"), &first).ok());
  ASSERT_EQ(configs.All().size(), 1u);
  const std::string id = configs.All()[0].ID;
  EXPECT_EQ(first.device_config().id(), id);
  // A reference into `first`, so the later calls answer into messages of their own; reusing
  // `first` would change the key they are compared with.
  const std::string& key = first.hash_md5();
  // Stops the test before the subtraction below could wrap around on a short key. The key is
  // readable text beginning with a brace, followed by 16 raw digest bytes.
  ASSERT_GT(key.size(), 16u);
  EXPECT_EQ(key.front(), '{');
  EXPECT_EQ(key.substr(key.size() - 16), kEmptyMD5);
  EXPECT_EQ(devices.Get("D")->ConfigID, id);
  EXPECT_EQ(devices.Get("D")->Name, "keep-me");
  EXPECT_EQ(devices.Count("UpdateConfigID"), 1);
  EXPECT_EQ(devices.Count("Update"), 0);  // never the whole device

  // The same content again: nothing stored, nothing written, the same answer.
  pb::CreateOrFindDeviceConfigResponse second;
  ASSERT_TRUE(CreateOrFind(Config("agent-1"), &second).ok());
  EXPECT_EQ(configs.All().size(), 1u);
  EXPECT_EQ(second.device_config().id(), id);
  EXPECT_EQ(second.hash_md5(), key);
  // Still 1: the device already points at this configuration, so the repeated call skips the
  // write.
  EXPECT_EQ(devices.Count("UpdateConfigID"), 1);

  // A different id in the message is different content.
  auto other = Config("agent-1");
  // The id counts towards the hash, so this is stored as a second record, and under the id the
  // caller chose.
  other.set_id("chosen");
  pb::CreateOrFindDeviceConfigResponse third;
  ASSERT_TRUE(CreateOrFind(other, &third).ok());
  EXPECT_EQ(configs.All().size(), 2u);
  EXPECT_NE(third.hash_md5(), key);
  EXPECT_EQ(devices.Get("D")->ConfigID, "chosen");

  pb::FindDeviceConfigRequest find;
  find.set_id(id);
  pb::FindDeviceConfigResponse found;
  auto ctx = Ctx();
  ASSERT_TRUE(Stub().FindDeviceConfig(ctx.get(), find, &found).ok());
  EXPECT_EQ(found.device_config().id(), id);
  // A find by id leaves the hash unset; of the two calls, only create-or-find answers it.
  EXPECT_TRUE(found.hash_md5().empty());
  find.set_id("nope");
  auto ctx2 = Ctx();
  ::grpc::Status s = Stub().FindDeviceConfig(ctx2.get(), find, &found);
  EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(s.error_message(), "not found");
}

TEST_F(ConfigsFilesTest, ConfigurationWithoutItsDeviceStaysStored) {
  // A device without an agent must not be taken for the device of a
  // configuration without one.
  PutDevice("NoAgent", "");
  for (const char* agent : {"unknown-agent", ""}) {
    SCOPED_TRACE(agent);
    // Counted anew each round, since the configuration of the round before stays stored: the two
    // agents differ, so their contents do too.
    const int stored = static_cast<int>(configs.All().size());
    pb::CreateOrFindDeviceConfigResponse resp;
    ::grpc::Status s = CreateOrFind(Config(agent), &resp);
    EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(s.error_message(), "not found");
    // The configuration is stored before its device is looked up, and the failed look-up does not
    // undo that.
    EXPECT_EQ(static_cast<int>(configs.All().size()), stored + 1);
    auto lines = TakeLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), ErrorLine("Failed finding device to update it to new config", "not found"));
  }
  EXPECT_EQ(devices.Get("NoAgent")->ConfigID, "");
  EXPECT_EQ(devices.Count("UpdateConfigID"), 0);

  // The request has no configuration at all, which is refused as the caller's mistake, not
  // answered as INTERNAL like the failures above.
  pb::CreateOrFindDeviceConfigRequest empty;
  pb::CreateOrFindDeviceConfigResponse resp;
  auto ctx = Ctx();
  EXPECT_EQ(Stub().CreateOrFindDeviceConfig(ctx.get(), empty, &resp).error_code(), StatusCode::INVALID_ARGUMENT);
}

// A status from the conversion is answered inside INTERNAL with its whole
// text, a plain store error with its own.
TEST_F(ConfigsFilesTest, ConversionStatusesAreAnsweredWithTheirWholeText) {
  PutDevice("D", "agent-1");
  auto config = Config("agent-1");
  // Refers to a subscription that the test does not store, so turning the message into a record
  // fails before any device is touched.
  config.add_subscriptions()->set_id("never-stored");
  pb::CreateOrFindDeviceConfigResponse resp;
  ::grpc::Status s = CreateOrFind(config, &resp);
  EXPECT_EQ(s.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(s.error_message(), "rpc error: code = NotFound desc = not found");
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  // The log line carries only the description, without the code text that the caller gets.
  EXPECT_EQ(lines.back(), ErrorLine("Failed serializing new device config", "not found"));
}

TEST_F(ConfigsFilesTest, LoserOfTheUniqueKeyRaceAnswersTheWinnersConfiguration) {
  PutDevice("D", "agent-1");
  std::string winner;
  configs.before_create = [&] {
    // The hook disarms itself first, because the Create below would otherwise run it again without
    // end.
    configs.before_create = nullptr;
    // Another call stores the same content first.
    const pb::DeviceConfig message = Config("agent-1");
    auto same = serde::DeviceConfigFromPB(&message);
    ASSERT_TRUE(same.ok());
    // The hash is filled in by hand because the record goes to the store directly. It must equal
    // the handler's own, or the two records would not collide and both would be stored.
    same->Hash = same->ComputeHash().hash;
    ASSERT_TRUE(configs.Create(Context::Background(), *same).ok());
    // Create has filled in the id by now. If an assertion above fails, it leaves only this lambda;
    // `winner` then stays empty and the comparisons below fail.
    winner = same->ID;
  };
  pb::CreateOrFindDeviceConfigResponse resp;
  ::grpc::Status s = CreateOrFind(Config("agent-1"), &resp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(resp.device_config().id(), winner);
  EXPECT_EQ(configs.All().size(), 1u);
  EXPECT_EQ(devices.Get("D")->ConfigID, winner);
}

TEST_F(ConfigsFilesTest, FilesRoundTripByteExactInChunks) {
  std::string big(5 * 1024 * 1024, '\0');
  // i * 131 alone repeats every 256 bytes, so all pieces of 65536 bytes would be equal and a swap
  // would go unseen. The shift adds one per 4096 bytes, so neighbouring pieces differ by 16 in
  // each byte.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  for (const std::string& contents : {std::string(), std::string("x"), big}) {
    SCOPED_TRACE(contents.size());
    // Sent in pieces of 64 KiB.
    std::vector<std::string> chunks;
    // Empty contents give no chunk at all, and the 5 MiB give 80.
    for (size_t at = 0; at < contents.size(); at += 65536) chunks.push_back(contents.substr(at, 65536));
    pb::StreamUploadedFileResponse resp;
    auto name = "file-" + std::to_string(contents.size());
    ::grpc::Status s = Upload(Info(name, static_cast<uint32_t>(contents.size())), chunks, &resp);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(resp.file_info().size(), contents.size());
    EXPECT_EQ(resp.file_info().filename(), name);
    EXPECT_EQ(resp.file_info().created_at().seconds(), -62135596800);

    auto [got, status] = Download(resp.file_info().id());
    ASSERT_TRUE(status.ok()) << status.error_message();
    std::string joined;
    for (const auto& c : got) {
      EXPECT_LE(c.size(), 100000u);
      joined += c;
    }
    // Rounded up: 0 bytes need no message, 1 byte needs one, and 5242880 bytes need 53. An empty
    // file is thus an OK stream without messages.
    EXPECT_EQ(got.size(), (contents.size() + 99999) / 100000);
    // Compared as a bool so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(joined == contents);
  }
  files.Put([] {
    model::FileInfo f;
    f.ID = "quarter";
    return f;
  }(), PatternBytes(250000));
  // Whatever pieces the store reads, the messages are the same.
  for (size_t piece : {size_t{1}, size_t{65536}, size_t{100000}, size_t{261120}}) {
    SCOPED_TRACE(piece);
    // Sets how much the store hands over per read. With 65536, the first message takes one piece
    // and 34464 bytes of the next; with 261120, one piece holds the whole file and must be split.
    files.download_piece = piece;
    auto [got, status] = Download("quarter");
    ASSERT_TRUE(status.ok());
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].size(), 100000u);
    EXPECT_EQ(got[1].size(), 100000u);
    EXPECT_EQ(got[2].size(), 50000u);
    EXPECT_TRUE(got[0] + got[1] + got[2] == Pattern(250000));
  }

  auto [none, unknown] = Download("nope");
  // A download of an unknown id answers INTERNAL, whereas the finds answer NOT_FOUND.
  EXPECT_EQ(unknown.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(unknown.error_message(), "file with given parameters not found");
}

// A read that fails part way: the whole messages read before it are sent,
// then the stream ends with the failure's status.
TEST_F(ConfigsFilesTest, ADownloadThatFailsPartWayEndsWithItsFailure) {
  model::FileInfo f;
  f.ID = "broken";
  files.Put(f, PatternBytes(500000));
  files.download_piece = 65536;
  files.read_failure = Error::New("gridfs file broken: chunk 4 is missing");
  // Four pieces of 65536 make 262144 bytes: two messages of 100000, and 62144 bytes that are never
  // sent because they do not fill a third.
  files.reads_before_failure = 4;
  auto [got, status] = Download("broken");
  EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "gridfs file broken: chunk 4 is missing");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[0] + got[1] == Pattern(500000).substr(0, 200000));
  auto lines = TakeLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), ErrorLine("Failed finding file", "gridfs file broken: chunk 4 is missing"));
}

TEST_F(ConfigsFilesTest, UploadsMatchAStoredFileOfTheSameContentNameAndSize) {
  model::FileInfo stored;
  stored.ID = "kept";
  stored.Filename = "a.txt";
  files.Put(stored, model::Bytes{'a', 'b', 'c'});
  stored.ID = "empty";
  stored.Filename = "e.txt";
  files.Put(stored, model::Bytes{});
  // Matches first; each upload stored after them adds a file the later
  // cases could match.
  struct Case {
    const char* name;
    pb::FileInfo info;
    std::vector<std::string> chunks;
    std::string answered;  // the stored file answered, or empty for a new one
    // Counts the bytes held, not those declared: "abc" declared as 4 answers 3, and an upload
    // without bytes declared as 3 answers 0 when it matches nothing.
    uint32_t size;         // answered
  } cases[] = {
      {"same content, name and size", Info("a.txt", 3), {"ab", "c"}, "kept", 3},
      {"no name matches any name", Info("", 3), {"abc"}, "kept", 3},
      {"no bytes: any content of that name and size", Info("a.txt", 3), {}, "kept", 3},
      {"only empty chunks are no bytes", Info("a.txt", 3), {"", ""}, "kept", 3},
      {"no bytes and no name: any file of that size", Info("", 3), {}, "kept", 3},
      {"no bytes and size 0", Info("", 0), {}, "empty", 0},
      {"same content under another name", Info("b.txt", 3), {"abc"}, "", 3},
      {"a wrong declared size", Info("a.txt", 4), {"abc"}, "", 3},
      {"no bytes, and no file of that name and size", Info("c.txt", 3), {}, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counter runs on through all cases, so only the difference belongs to this one.
    const int before = files.creates.load();
    pb::StreamUploadedFileResponse resp;
    ASSERT_TRUE(Upload(c.info, c.chunks, &resp).ok());
    EXPECT_EQ(resp.file_info().size(), c.size);
    EXPECT_EQ(files.creates.load() - before, c.answered.empty() ? 1 : 0);
    // A matched upload is dropped before the answer.
    EXPECT_EQ(files.uploads_open.load(), 0);
    if (!c.answered.empty()) {
      EXPECT_EQ(resp.file_info().id(), c.answered);
      continue;
    }
    // A new file answers the name and creation time it was sent with (none:
    // the zero time); a find of it later answers when it was stored.
    EXPECT_EQ(resp.file_info().filename(), c.info.filename());
    EXPECT_EQ(resp.file_info().created_at().seconds(), -62135596800);
    pb::FindFileInfoRequest find;
    find.set_id(resp.file_info().id());
    pb::FindFileInfoResponse found;
    auto ctx = Ctx();
    ASSERT_TRUE(Stub().FindFileInfo(ctx.get(), find, &found).ok());
    EXPECT_EQ(found.file_info().size(), c.size);
    EXPECT_GT(found.file_info().created_at().seconds(), 0);
  }

  pb::StreamUploadedFileResponse resp;
  ::grpc::Status s = Upload(std::nullopt, {"abc"}, &resp);
  EXPECT_EQ(s.error_code(), StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(s.error_message(), "Expected first message to contain a FileInfo");

  // A stream that ends before its first message.
  auto ctx = Ctx();
  // Upload always writes a first message, so this case opens the stream itself.
  auto writer = Stub().StreamUploadedFile(ctx.get(), &resp);
  writer->WritesDone();
  ::grpc::Status eof = writer->Finish();
  EXPECT_EQ(eof.error_code(), StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(eof.error_message(), "EOF");

  pb::FindFileInfoRequest find;
  find.set_id("nope");
  pb::FindFileInfoResponse found;
  auto ctx2 = Ctx();
  ::grpc::Status missing = Stub().FindFileInfo(ctx2.get(), find, &found);
  EXPECT_EQ(missing.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "not found");
}

}  // namespace
}  // namespace fendal::service::testing
