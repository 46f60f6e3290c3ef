// The data-access objects while their server is away: errors within the
// location's limits, nothing half written, and work again once it is back.
#include <gtest/gtest.h>

#include "dao/errors.h"
#include "model/model.h"
#include "mongo-server/own_server.h"
#include "mongo/daos/constructors.h"

namespace fendal::mongo {
namespace {

using namespace std::chrono_literals;

// Takes one server through two outages, the calls Down and Hang, with the same pool and DAO
// throughout, so recovery has to come from the pool itself.
TEST(DAOOutageTest, ErrorsWhileDownAndRecoveryWithoutRestart) {
  mongotest::OwnServer server({"--replset", "rs0"});
  ASSERT_GT(server.Port(), 0);
  auto pool = Pool::New("mongodb://127.0.0.1:" + std::to_string(server.Port()) +
                            "/?replicaSet=rs0&serverSelectionTimeoutMS=800&connectTimeoutMS=500"
                            "&socketTimeoutMS=1000&heartbeatFrequencyMS=500",
                        "outage");
  ASSERT_TRUE(pool.ok());
  const Context ctx = Context::Background();
  auto templates = NewTemplatesDAO(ctx, **pool);
  model::Template before;
  before.ID = "before";
  // Create returns an Error that is true when it holds a failure, so EXPECT_FALSE means the write
  // went through and EXPECT_TRUE below means it failed.
  ASSERT_FALSE(templates->Create(ctx, before));

  for (bool (mongotest::OwnServer::*drill)() : {&mongotest::OwnServer::Down, &mongotest::OwnServer::Hang}) {
    ASSERT_TRUE((server.*drill)());
    const auto start = std::chrono::steady_clock::now();
    model::Template during;
    during.ID = "during";
    EXPECT_TRUE(templates->Create(ctx, during));
    EXPECT_FALSE(templates->FindByID(ctx, "before").ok());
    EXPECT_FALSE(templates->FindAllWhere(ctx, {}, {}).ok());
    // Each call is bounded by server selection and the socket limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);

    ASSERT_TRUE(server.Up());
    // Starting with an error makes the loop read at least once. It then allows up to 50 reads with
    // 100 ms between them, since the driver may need a few heartbeats to find the server again.
    Result<model::Template> back = dao::ErrNotFound;
    for (int i = 0; i < 50 && !back.ok(); i++) {
      back = templates->FindByID(ctx, "before");
      if (!back.ok()) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back.ok()) << back.error().Text();
    // ErrNotFound, and not just a failed read, shows that the server answered and holds no such
    // record.
    EXPECT_TRUE(templates->FindByID(ctx, "during").error().Is(dao::ErrNotFound)) << "nothing of the failed write";
  }
  model::Template after;
  EXPECT_FALSE(templates->Create(ctx, after));
}

}  // namespace
}  // namespace fendal::mongo
