// The health check's MongoDB step as the wiring makes it from the tags store.
#include "app/mongo_probe.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/inventory.h"

namespace fendal::app {
namespace {

// A tags store whose look-up by id answers `err` (or a tag) and records the ids asked for.
class FakeTags : public dao::TagsDAO {
 public:
  Error Create(const Context&, model::Tag&) override { return {}; }
  Error DeleteSoftlyByID(const Context&, const std::string&, const std::string&) override { return {}; }
  Result<std::vector<model::Tag>> FindAllWhere(const Context&, const dao::TagFilter&,
                                               const dao::Projection&) override {
    return std::vector<model::Tag>{};
  }
  Result<model::Tag> FindByID(const Context& ctx, const std::string& id) override {
    ids.push_back(id);
    asked = ctx;
    if (err) return err;
    return model::Tag{};
  }
  Error Update(const Context&, model::Tag&) override { return {}; }

  Error err;
  std::vector<std::string> ids;
  Context asked;
};

TEST(TagsProbe, AnyAnswerButAFailureIsReachable) {
  const struct {
    const char* name;
    Error err;
    bool reachable;
  } cases[] = {
      {"tag found", {}, true},
      {"no tag stored", dao::ErrNotFound, true},
      {"store down", Error::New("no suitable servers found"), false},
      // Only the shared not-found error is an answer, not one with the same text.
      {"other not found", Error::New("not found"), false},
      {"wrapped not found", Error::Wrap(dao::ErrNotFound, "reading tag: not found"), false},
  };
  for (const auto& c : cases) {
    FakeTags tags;
    tags.err = c.err;
    TagsProbe probe(&tags);
    const Context ctx = Context::Background().WithCancel();
    Error got = probe.Reachable(ctx);
    EXPECT_EQ(!got, c.reachable) << c.name;
    if (got) {
      EXPECT_TRUE(got.Is(c.err)) << c.name;
    }
    EXPECT_EQ(tags.ids, std::vector<std::string>{"_any_"}) << c.name;
    ctx.Cancel();
    EXPECT_TRUE(tags.asked.Done()) << c.name << ": the look-up has the request's context";
  }
}

}  // namespace
}  // namespace fendal::app
