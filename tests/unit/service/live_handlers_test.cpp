// The calls served by Redis, through a real gRPC server and a real Redis:
// tokens, activity tracking, checkout sessions and the device tunnel.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dao/errors.h"
#include "fendal/store/v1/store_service.grpc.pb.h"
#include "model/accounts.h"
#include "redis/state_dao.h"
#include "redis/subscriber.h"
#include "redis/stripe_checkout_sessions_dao.h"
#include "redis/tokens_dao.h"
#include "service/device_tunnel.h"
#include "service/grpc_server.h"
#include "service/grpc_store_service.h"
#include "service/pb_duration.h"
#include "service/store_grpc_server.h"
#include "support/memory_dao.h"
#include "support/ordered_channel.h"
#include "support/redis_servers.h"
#include "util/id.h"
#include "util/status_code.h"
#include "util/url.h"

namespace fendal::service {
namespace {

using namespace std::chrono_literals;
using ::grpc::StatusCode;
// For the commands the tests send to Redis themselves, beside the calls under test.
const Context kCtx = Context::Background();

// A StoreGrpcServer over one Redis, with its stores, on a loopback port.
class Served {
 public:
  // Builds from the bottom up: client, DAOs, store server, gRPC service, listening server.
  // StoreDeps takes raw pointers, so this object owns everything behind them. The private members
  // are declared in the same order and are destroyed in reverse, which takes the server down
  // before the stores and the Redis client it uses.
  explicit Served(const std::string& redis_url) {
    auto options = redis::OptionsFromURL(*util::ParseURL(redis_url));
    redis_ = std::move(redis::RedisClient::New(*options)).value();
    tokens_ = redis::NewTokensDAO(redis_.get());
    state_ = redis::NewStateDAO(redis_.get());
    sessions_ = redis::NewStripeCheckoutSessionsDAO(redis_.get());
    StoreDeps deps;
    deps.redis_client = redis_.get();
    deps.tokens_dao = tokens_.get();
    deps.state_dao = state_.get();
    deps.stripe_checkout_sessions_dao = sessions_.get();
    // Accounts come from a fake, so that a test can add the users it needs without a database.
    deps.users_dao = &users;
    store_ = NewStoreGrpcServer(deps);
    GrpcServerOptions grpc_options;
    // Port 0 lets the system choose a free port. NewGrpcServer writes the choice to port_, so the
    // stub can be made only after it has returned.
    grpc_options.listen_address = "127.0.0.1:0";
    grpc_options.selected_port = &port_;
    grpc_service_ = std::make_unique<GrpcStoreService>(*store_);
    server_ = std::move(NewGrpcServer(grpc_service_.get(), grpc_options)).value();
    stub = pb::Store::NewStub(fakes::OrderedChannel("127.0.0.1:" + std::to_string(port_), &faults.mu));
  }
  // Without a deadline, Shutdown would wait for open calls, and an outbox stream has no end of its
  // own. After one second gRPC cancels what is left.
  ~Served() { server_->Shutdown(std::chrono::system_clock::now() + 1s); }

  redis::RedisClient& redis() { return *redis_; }
  // The number of subscribers of a channel.
  long long Subscribers(const std::string& channel) {
    // For one channel Redis replies with two elements, the name and the count. A failed or odd
    // reply gives -1, which matches no expected count, so a waiting caller just tries again.
    auto r = redis_->Do(kCtx, {"PUBSUB", "NUMSUB", channel});
    return r.ok() && r->elements.size() == 2 ? r->elements[1].integer : -1;
  }
  // Polls up to 250 times at 20 ms, about five seconds. Redis does not keep published messages, so
  // a test has to wait for the subscription before it publishes.
  bool WaitForSubscribers(const std::string& channel, long long n) {
    for (int i = 0; i < 250; ++i) {
      if (Subscribers(channel) == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // The streams listening through the client's subscriber, which subscribes
  // each channel once however many streams listen to it.
  bool WaitForListeners(size_t n) {
    for (int i = 0; i < 250; ++i) {
      // Asks the client in this process and not Redis, because a second stream on the same channel
      // does not change the count Redis reports.
      if (redis_->Listeners().GetStats().listeners == n) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Declared before the fake users, which are built with its address.
  fakes::Faults faults;
  fakes::FakeUsersDAO users{&faults};
  std::unique_ptr<pb::Store::Stub> stub;

 private:
  std::unique_ptr<redis::RedisClient> redis_;
  std::unique_ptr<dao::TokensDAO> tokens_;
  std::unique_ptr<dao::StateDAO> state_;
  std::unique_ptr<dao::StripeCheckoutSessionsDAO> sessions_;
  std::unique_ptr<StoreGrpcServer> store_;
  std::unique_ptr<GrpcStoreService> grpc_service_;
  std::unique_ptr<::grpc::Server> server_;
  int port_ = 0;
};

// Req and Resp are deduced from the stub method passed in, so one helper serves all unary calls.
// Each call gets a new ClientContext, since gRPC does not allow one to be reused.
template <class Req, class Resp>
::grpc::Status Call(::grpc::Status (pb::Store::Stub::*method)(::grpc::ClientContext*, const Req&, Resp*),
                    pb::Store::Stub& stub, const Req& req, Resp* resp = nullptr) {
  ::grpc::ClientContext ctx;
  // Turns a server that hangs into a failed check instead of a test run that never ends.
  ctx.set_deadline(std::chrono::system_clock::now() + 20s);
  // The stub needs somewhere to write the response even if the caller wants only the status.
  Resp ignored;
  return (stub.*method)(&ctx, req, resp ? resp : &ignored);
}

class LiveStore : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = redis::testing::Env("FENDAL_TEST_REDIS_URL");
    // GTEST_SKIP returns from SetUp and the test body does not run, so served_ may stay null here.
    if (url_.empty()) GTEST_SKIP() << "FENDAL_TEST_REDIS_URL is not set";
    served_ = std::make_unique<Served>(url_);
  }
  // In seconds; Redis answers -1 for a key without expiry and -2 for a missing key. It rounds to
  // the nearest second, so a check for exactly 3600 holds when made right after the write.
  long long Ttl(const std::string& key) { return served_->redis().Do(kCtx, {"TTL", key})->integer; }
  bool IsMember(const std::string& key, const std::string& member) {
    // Redis refuses a set command on a sorted set and the reverse, so the type is asked first. A
    // missing key has type "none" and falls through to SISMEMBER, which answers 0.
    auto r = served_->redis().Do(kCtx, {"TYPE", key});
    if (r->str == "zset") return !served_->redis().Do(kCtx, {"ZSCORE", key, member})->IsNil();
    return served_->redis().Do(kCtx, {"SISMEMBER", key, member})->integer == 1;
  }

  std::string url_;
  std::unique_ptr<Served> served_;
};

TEST_F(LiveStore, Tokens) {
  auto& stub = *served_->stub;
  // Fresh ids keep this run apart from keys that earlier runs left in the shared Redis.
  const std::string access = "a-" + NewID(), refresh = "r-" + NewID();
  pb::CreateTokensRequest create;
  create.set_access_token(access);
  create.set_refresh_token(refresh);
  create.mutable_refresh_token_ttl()->set_seconds(3600);
  ASSERT_TRUE(Call(&pb::Store::Stub::CreateTokens, stub, create).ok());
  EXPECT_EQ(Ttl("m:token:" + access), -1) << "no lifetime given: kept without expiry";
  EXPECT_EQ(Ttl("m:refreshtoken:" + refresh), 3600);

  // One lookup: which of the two calls to make, the id to ask for, and the expected answer.
  struct Find {
    bool refresh_call;
    std::string id;
    StatusCode code;
    std::string message;
  };
  // The two kinds of token live under separate keys, so each text is found only by its own call;
  // the swapped rows check this. An empty id counts as unknown and is not an invalid argument.
  for (const Find& f : {Find{false, access, StatusCode::OK, ""}, Find{true, refresh, StatusCode::OK, ""},
                        Find{false, refresh, StatusCode::NOT_FOUND, "No such access token"},
                        Find{true, access, StatusCode::NOT_FOUND, "No such refresh token"},
                        Find{false, "", StatusCode::NOT_FOUND, "No such access token"},
                        Find{true, "", StatusCode::NOT_FOUND, "No such refresh token"}}) {
    ::grpc::Status s;
    if (f.refresh_call) {
      pb::FindRefreshTokenRequest req;
      req.set_id(f.id);
      s = Call(&pb::Store::Stub::FindRefreshToken, stub, req);
    } else {
      pb::FindAccessTokenRequest req;
      req.set_id(f.id);
      s = Call(&pb::Store::Stub::FindAccessToken, stub, req);
    }
    EXPECT_EQ(s.error_code(), f.code) << f.id;
    EXPECT_EQ(s.error_message(), f.message) << f.id;
  }

  // A lifetime of the largest Duration stays a (long) lifetime.
  const std::string lasting = "l-" + NewID();
  create.set_access_token(lasting);
  // About ten thousand years, far more than 64-bit nanoseconds can hold (some 292 years). A
  // conversion that wrapped could give a short or negative lifetime; the check asks for more than
  // a hundred years.
  create.mutable_token_ttl()->set_seconds(315576000000);
  ASSERT_TRUE(Call(&pb::Store::Stub::CreateTokens, stub, create).ok());
  EXPECT_GT(Ttl("m:token:" + lasting), 100LL * 365 * 24 * 3600);

  // Empty texts are refused before anything is stored.
  for (auto [a, r] : {std::pair<std::string, std::string>{"", "r-" + NewID()}, {"a-" + NewID(), ""}}) {
    pb::CreateTokensRequest bad;
    bad.set_access_token(a);
    bad.set_refresh_token(r);
    EXPECT_EQ(Call(&pb::Store::Stub::CreateTokens, stub, bad).error_code(), StatusCode::INVALID_ARGUMENT);
    // EXISTS counts how many of the keys are there. Zero means that neither half was stored,
    // including the valid one, and that no key was made for the empty text.
    EXPECT_EQ(served_->redis().Do(kCtx, {"EXISTS", "m:token:" + a, "m:refreshtoken:" + r})->integer, 0);
  }
}

TEST_F(LiveStore, ActivityTracking) {
  auto& stub = *served_->stub;
  const std::string day = redis::LocalDay(std::chrono::system_clock::now());
  const std::string member = "u-" + NewID(), loner = "u-" + NewID(), unknown = "u-" + NewID();
  const std::string t1 = "t1-" + NewID(), t2 = "t2-" + NewID();
  // Three kinds of account: one with two teams, one known without teams, and one the users store
  // has never heard of.
  served_->users.Add(member).TeamIDs = std::vector<std::string>{t1, t2};
  served_->users.Add(loner);

  for (const std::string& account : {member, loner, unknown}) {
    pb::TrackActiveAccountRequest req;
    req.set_account_id(account);
    ASSERT_TRUE(Call(&pb::Store::Stub::TrackActiveAccount, stub, req).ok()) << account;
    // The unknown account is counted as well: failing to find the user does not fail the call, it
    // only leaves no teams to count for.
    EXPECT_TRUE(IsMember("s:dau:" + day, account));
  }
  // A member of several teams is entered once under each of them.
  EXPECT_TRUE(IsMember("s:datm:" + day + ":" + t1, member));
  EXPECT_TRUE(IsMember("s:datm:" + day + ":" + t2, member));
  EXPECT_FALSE(IsMember("s:datm:" + day + ":" + t1, loner));

  const std::string d1 = "d-" + NewID(), d2 = "d-" + NewID(), c1 = "c-" + NewID();
  pb::TrackActiveDeviceRequest dev;
  dev.set_device_id(d1);
  dev.set_connection_id(c1);
  dev.set_ttl_secs(30);
  ASSERT_TRUE(Call(&pb::Store::Stub::TrackActiveDevice, stub, dev).ok());
  // One call writes three keys: the set of the connection, the set of connected devices and the
  // set of the day.
  EXPECT_TRUE(IsMember("s:c2cd:" + c1, d1));
  EXPECT_TRUE(IsMember("s:cd", d1));
  EXPECT_TRUE(IsMember("s:dad:" + day, d1));
  // The device set holds device ids only; the connection id serves as part of a key.
  EXPECT_FALSE(IsMember("s:cd", c1));
  dev.set_device_id(d2);
  dev.clear_connection_id();
  ASSERT_TRUE(Call(&pb::Store::Stub::TrackActiveDevice, stub, dev).ok());
  EXPECT_TRUE(IsMember("s:cd", d2));
  // Without a connection id no set is written for it, not even one under the bare prefix, which
  // devices without a connection would otherwise share.
  EXPECT_EQ(served_->redis().Do(kCtx, {"EXISTS", "s:c2cd:"})->integer, 0);
}

TEST_F(LiveStore, CheckoutSessions) {
  auto& stub = *served_->stub;
  // The same request is filled in step by step: first empty, then a session without its Stripe
  // part, then complete.
  pb::CreateStripeCheckoutSessionRequest create;
  EXPECT_EQ(Call(&pb::Store::Stub::CreateStripeCheckoutSession, stub, create).error_code(),
            StatusCode::INVALID_ARGUMENT) << "no session";
  create.mutable_stripe_checkout_session()->set_plan_id("p1");
  EXPECT_EQ(Call(&pb::Store::Stub::CreateStripeCheckoutSession, stub, create).error_code(),
            StatusCode::INVALID_ARGUMENT) << "no Stripe part";

  create.mutable_stripe_checkout_session()->mutable_stripe_info()->set_id("cs_test_1");
  pb::CreateStripeCheckoutSessionResponse created;
  ASSERT_TRUE(Call(&pb::Store::Stub::CreateStripeCheckoutSession, stub, create, &created).ok());
  const std::string id = created.stripe_checkout_session().id();
  // The request carried no id or creation time; both come from the server.
  EXPECT_EQ(id.size(), 20u);
  EXPECT_GT(created.stripe_checkout_session().created_at().seconds(), 0);
  EXPECT_EQ(Ttl("m:stripecheckoutsession:" + id), 3600);

  pb::FindStripeCheckoutSessionRequest find;
  find.set_id(id);
  pb::FindStripeCheckoutSessionResponse found;
  ASSERT_TRUE(Call(&pb::Store::Stub::FindStripeCheckoutSession, stub, find, &found).ok());
  EXPECT_EQ(found.stripe_checkout_session().stripe_info().id(), "cs_test_1");
  EXPECT_EQ(found.stripe_checkout_session().plan_id(), "p1");
  // The creation time has to survive being stored and read back, and must not be set anew by the
  // find.
  EXPECT_EQ(found.stripe_checkout_session().created_at().seconds(),
            created.stripe_checkout_session().created_at().seconds());
  // An empty id is treated like an unknown one and gives NOT_FOUND.
  for (const std::string& missing : {std::string("never-") + NewID(), std::string()}) {
    find.set_id(missing);
    ::grpc::Status s = Call(&pb::Store::Stub::FindStripeCheckoutSession, stub, find, &found);
    EXPECT_EQ(s.error_code(), StatusCode::NOT_FOUND);
    EXPECT_EQ(s.error_message(), "not found");
  }
}

// A stream of one device's outbox, read on a thread of its own.
struct OutboxReader {
  // Returns once the stream is opened, which may be before the server has subscribed to the
  // channel. Callers therefore wait for the subscriber or listener count before they publish.
  OutboxReader(pb::Store::Stub& stub, const std::string& device_id) {
    pb::StreamDeviceTunnelOutboxRequest req;
    req.set_device_id(device_id);
    // Bounds the blocking reads, so that a lost message ends the stream instead of hanging the
    // test.
    ctx.set_deadline(std::chrono::system_clock::now() + 30s);
    reader = stub.StreamDeviceTunnelOutbox(&ctx, req);
  }
  // Blocks the calling thread until n messages have come or the stream has ended; a result shorter
  // than n means that it ended.
  std::vector<std::string> Read(size_t n) {
    std::vector<std::string> out;
    pb::StreamDeviceTunnelOutboxResponse resp;
    while (out.size() < n && reader->Read(&resp)) out.push_back(resp.message_json());
    return out;
  }
  ::grpc::ClientContext ctx;
  // Declared after the context so that it is destroyed first, as the stream uses the context for
  // as long as it lives.
  std::unique_ptr<::grpc::ClientReader<pb::StreamDeviceTunnelOutboxResponse>> reader;
};

TEST_F(LiveStore, OutboxDeliversEveryMessageInOrderToEveryStream) {
  auto& stub = *served_->stub;
  // Ids holding pattern and protocol characters reach only their own channel.
  const std::string device = "dev:" + NewID() + "*\r\n x";
  const std::string channel = OutboxChannel(device);
  EXPECT_EQ(channel, "d:tunnelOutbox:" + device);
  // The neighbour's id is the same without its last character. Matching by pattern or prefix, or
  // cutting the id at the line break, would mix up the channels.
  OutboxReader first(stub, device), second(stub, device), neighbour(stub, device.substr(0, device.size() - 1));
  // Both waits are needed: this one shows that all three streams are attached, the next that Redis
  // itself has the channel. A message published earlier would be lost to a stream still on its
  // way.
  ASSERT_TRUE(served_->WaitForListeners(3));
  ASSERT_TRUE(served_->WaitForSubscribers(channel, 1)) << "one subscription for both streams";

  // The second message starts with a zero byte, so its length of 7 is given; a plain literal would
  // end up empty. It also looks like a piece of the Redis protocol, and the third is empty: both
  // must arrive unchanged and in their place.
  const std::vector<std::string> messages = {"{\"cmd\":\"reboot\"}", std::string("\0\r\n*1\r\n", 7), "", "last"};
  for (const std::string& m : messages) {
    pb::DeviceTunnelEnqueueToDeviceOutboxRequest req;
    req.set_device_id(device);
    req.set_message_json(m);
    ASSERT_TRUE(Call(&pb::Store::Stub::DeviceTunnelEnqueueToDeviceOutbox, stub, req).ok());
  }
  EXPECT_EQ(first.Read(messages.size()), messages);
  EXPECT_EQ(second.Read(messages.size()), messages);

  // The neighbour got nothing; it leaves, and its subscription goes with it.
  const std::string neighbour_channel = OutboxChannel(device.substr(0, device.size() - 1));
  EXPECT_EQ(served_->Subscribers(neighbour_channel), 1);
  // The stream does not end by itself, so Finish would wait for the deadline if the call were not
  // cancelled first.
  neighbour.ctx.TryCancel();
  EXPECT_EQ(neighbour.reader->Finish().error_code(), StatusCode::CANCELLED);
  EXPECT_TRUE(served_->WaitForSubscribers(neighbour_channel, 0)) << "the subscription of a client that left stays";
  first.ctx.TryCancel();
  second.ctx.TryCancel();
  first.reader->Finish();
  second.reader->Finish();
  // The shared subscription goes when the last of its streams has left.
  EXPECT_TRUE(served_->WaitForSubscribers(channel, 0));
}

TEST(DeviceTunnelOutbox, EndsWhenRedisDies) {
  // A Redis process of its own, since this test kills it. It needs no FENDAL_TEST_REDIS_URL and so
  // does not use the LiveStore fixture.
  redis::testing::RedisProcess own;
  ASSERT_TRUE(own.Start());
  Served served(own.URL("?max_retries=-1"));
  const std::string device = "d-" + NewID();
  OutboxReader reader(*served.stub, device);
  ASSERT_TRUE(served.WaitForSubscribers(OutboxChannel(device), 1));
  own.Kill();
  const auto start = std::chrono::steady_clock::now();
  // Empty because the stream ended, not because a message was slow: Read returns early only at the
  // end of the stream.
  EXPECT_TRUE(reader.Read(1).empty());
  ::grpc::Status s = reader.reader->Finish();
  EXPECT_EQ(s.error_code(), StatusCode::UNKNOWN) << s.error_message();
  // Well below the reader's own deadline of 30 seconds, so it was the lost connection that ended
  // the stream. Running into that deadline would also give DEADLINE_EXCEEDED and not UNKNOWN.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// Redis paused while a message is enqueued: the call answers one error and
// the message reaches the device at most once when Redis goes on; a receive
// during the pause still gets its reply, since the polling's reads are
// retried.
TEST(DeviceTunnelOutbox, PausedRedisDeliversAtMostOnce) {
  redis::testing::RedisProcess own;
  ASSERT_TRUE(own.Start());
  // The short read timeout makes the pause show up quickly as an error, and the tiny backoffs let
  // retries follow almost at once.
  Served served(own.URL("?read_timeout=300ms&min_retry_backoff=1ms&max_retry_backoff=2ms"));
  auto& stub = *served.stub;
  const std::string device = "d-" + NewID();
  OutboxReader reader(stub, device);
  ASSERT_TRUE(served.WaitForSubscribers(OutboxChannel(device), 1));
  pb::DeviceTunnelEnqueueDeviceReplyRequest reply;
  reply.set_device_id(device);
  reply.set_reply_to_id(1);
  reply.set_message_json("pong");
  // Stored before the pause, so that the later receive depends on reads alone.
  ASSERT_TRUE(Call(&pb::Store::Stub::DeviceTunnelEnqueueDeviceReply, stub, reply).ok());

  own.Pause();
  pb::DeviceTunnelEnqueueToDeviceOutboxRequest enqueue;
  enqueue.set_device_id(device);
  enqueue.set_message_json("while paused");
  const auto start = std::chrono::steady_clock::now();
  ::grpc::Status s = Call(&pb::Store::Stub::DeviceTunnelEnqueueToDeviceOutbox, stub, enqueue);
  // One attempt that times out takes about 300 ms. Four of them would take 1.2 s and break this
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << "published more than once";
  EXPECT_EQ(s.error_code(), StatusCode::UNKNOWN);
  EXPECT_NE(s.error_message().find("i/o timeout"), std::string::npos) << s.error_message();

  // Redis has to resume while the main thread is blocked in the receive below. At 500 ms the first
  // read has already timed out at 300 ms, so only a later one can succeed.
  std::thread resume([&] {
    std::this_thread::sleep_for(500ms);
    own.Resume();
  });
  pb::DeviceTunnelReceiveReplyFromDeviceRequest receive;
  receive.set_device_id(device);
  receive.set_id(1);
  receive.mutable_timeout()->set_seconds(5);
  pb::DeviceTunnelReceiveReplyFromDeviceResponse got;
  s = Call(&pb::Store::Stub::DeviceTunnelReceiveReplyFromDevice, stub, receive, &got);
  // Joined before the checks, since leaving the test with a joinable thread would terminate the
  // process.
  resume.join();
  EXPECT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(got.message_json(), "pong");

  // An end marker: reading stops when it arrives, so the test need not wait to see whether more
  // comes.
  enqueue.set_message_json("after");
  ASSERT_TRUE(Call(&pb::Store::Stub::DeviceTunnelEnqueueToDeviceOutbox, stub, enqueue).ok());
  std::vector<std::string> delivered;
  pb::StreamDeviceTunnelOutboxResponse message;
  while (reader.reader->Read(&message) && message.message_json() != "after")
    delivered.push_back(message.message_json());
  // None or one are both right. The failed call cannot know whether its command was already on the
  // way to the paused Redis, which may still run it after resuming.
  EXPECT_LE(delivered.size(), 1u);
  for (const std::string& m : delivered) EXPECT_EQ(m, "while paused");
  reader.ctx.TryCancel();
  reader.reader->Finish();
}

TEST_F(LiveStore, RepliesArePolledUntilTheTimeout) {
  auto& stub = *served_->stub;
  const std::string device = "dev " + NewID() + ":*";
  // The largest 64-bit value. Treated as signed it would turn into -1; the key checked below has
  // to spell it out unsigned.
  const uint64_t id = 18446744073709551615u;
  pb::DeviceTunnelEnqueueDeviceReplyRequest reply;
  reply.set_device_id(device);
  reply.set_reply_to_id(id);
  // The explicit length of 12 takes in the zero byte after the 11 characters of JSON, which the
  // comparison below then covers.
  reply.set_message_json(std::string("{\"ok\":true}\0", 12));
  ASSERT_TRUE(Call(&pb::Store::Stub::DeviceTunnelEnqueueDeviceReply, stub, reply).ok());
  EXPECT_EQ(Ttl("d:tunnelInbox:" + device + ":18446744073709551615"), 3600);

  pb::DeviceTunnelReceiveReplyFromDeviceRequest receive;
  receive.set_device_id(device);
  receive.set_id(id);
  receive.mutable_timeout()->set_seconds(5);
  for (int i = 0; i < 2; ++i) {  // the reply stays for its hour
    pb::DeviceTunnelReceiveReplyFromDeviceResponse got;
    ASSERT_TRUE(Call(&pb::Store::Stub::DeviceTunnelReceiveReplyFromDevice, stub, receive, &got).ok());
    EXPECT_EQ(got.message_json(), reply.message_json());
  }

  // A reply that arrives while the caller waits.
  receive.set_id(7);
  // Sends the reply 300 ms into the wait, so the first look finds nothing and the call has to keep
  // polling. The thread changes its own copy of the request.
  std::thread late([&] {
    std::this_thread::sleep_for(300ms);
    pb::DeviceTunnelEnqueueDeviceReplyRequest r = reply;
    r.set_reply_to_id(7);
    r.set_message_json("late");
    Call(&pb::Store::Stub::DeviceTunnelEnqueueDeviceReply, stub, r);
  });
  pb::DeviceTunnelReceiveReplyFromDeviceResponse got;
  ::grpc::Status s = Call(&pb::Store::Stub::DeviceTunnelReceiveReplyFromDevice, stub, receive, &got);
  // Comes before the ASSERT, which could otherwise return while the thread is still joinable.
  late.join();
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(got.message_json(), "late");

  // None arrives in time.
  receive.set_id(8);
  // The message still holds the five seconds from before, so the seconds are set to zero as well,
  // leaving 300 ms.
  receive.mutable_timeout()->set_nanos(300'000'000);
  receive.mutable_timeout()->set_seconds(0);
  s = Call(&pb::Store::Stub::DeviceTunnelReceiveReplyFromDevice, stub, receive, &got);
  EXPECT_EQ(s.error_code(), StatusCode::DEADLINE_EXCEEDED);
  // The text shows that the server gave up after the requested timeout; the client's own 20-second
  // deadline would carry a different message.
  EXPECT_EQ(s.error_message(), "Failed to receive a response from device");
}

}  // namespace
}  // namespace fendal::service
