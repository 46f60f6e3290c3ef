// Runs a few hundred random creates, updates and soft deletes over every kind
// with mirrored relations, then checks that both sides agree for every live
// record. Every write also reports each other record whose document it
// changed (what the record cache evicts).
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "dao/changed_records.h"
#include "model/model.h"
#include "model/registry.h"
#include "odm/metadata.h"
#include "odm/mongo.h"
#include "relation_rows.h"
#include "support/mongo_database.h"

namespace fendal::odm::testing {
namespace {

using metadata::Of;
using model::RecordPtr;

class MapperRandomTest : public MongoDatabaseTest {
 protected:
  std::mt19937 rng_{20261215};
  std::map<std::string, std::vector<std::string>> ids_;  // kind -> every id created
  std::set<std::string> deleted_;

  size_t Pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::vector<std::string> Kinds() {
    std::set<std::string> kinds;
    for (const InverseRow& r : kInverseRows) kinds.insert(r.kind);
    return {kinds.begin(), kinds.end()};
  }

  // A random value for one relation: ids of existing records of the target
  // kind, soft-deleted ones included (the mapper accepts them).
  std::vector<std::string> RandomTargets(const std::string& target, bool single) {
    const auto& pool = ids_[target];
    std::vector<std::string> out;
    if (pool.empty()) return out;
    size_t n = single ? Pick(2) : Pick(4);
    for (size_t i = 0; i < n; ++i) out.push_back(pool[Pick(pool.size())]);
    return out;
  }

  void Randomize(RecordPtr& rec, int changes) {
    std::vector<const model::FieldInfo*> fields;
    for (const InverseRow& r : kInverseRows)
      if (rec.info().model_name == r.kind) fields.push_back(rec.info().FieldByBsonKey(r.relation));
    for (int i = 0; i < changes; ++i) {
      const model::FieldInfo* f = fields[Pick(fields.size())];
      std::string target;
      for (const InverseRow& r : kInverseRows)
        if (rec.info().model_name == r.kind && f->bson_key == r.relation) target = r.target;
      if (std::string* s = model::StringField(*f, rec.get())) {
        auto t = RandomTargets(target, true);
        *s = t.empty() ? "" : t[0];
      } else {
        *model::StringListField(*f, rec.get()) = RandomTargets(target, false);
      }
    }
  }

  // kind:id -> the stored document, for every kind of the test.
  std::map<std::string, std::string> Snapshot() {
    std::map<std::string, std::string> out;
    for (const std::string& kind : Kinds())
      for (auto& doc : All(std::string(mongo::CollectionForModel(kind))))
        out[kind + ":" + *Text(doc.get(), "_id")] = doc.Json();
    return out;
  }
  // The records whose documents differ between the snapshots, but `own`.
  static std::set<std::string> ChangedBetween(const std::map<std::string, std::string>& before,
                                              const std::map<std::string, std::string>& after,
                                              const std::string& own) {
    std::set<std::string> changed;
    for (const auto& [key, doc] : after) {
      auto it = before.find(key);
      if (key != own && (it == before.end() || it->second != doc)) changed.insert(key);
    }
    return changed;
  }

  std::string LastLines() {
    std::string out;
    for (const auto& l : log_.Lines()) out += l + "\n";
    return out;
  }

  Error CreateOne(const std::string& kind) {
    RecordPtr input = model::NewModel(kind);
    Randomize(input, 2);
    std::string id;
    Error err = InTransaction([&](const Conn& conn) {
      RecordPtr rec = input.Clone();
      Error e = mongo::Create(conn, Of(rec));
      if (!e) id = rec.ID();
      return e;
    });
    if (!err) ids_[kind].push_back(id);
    return err;
  }

  Error UpdateOne(const std::string& kind, const std::string& id) {
    return InTransaction([&](const Conn& conn) {
      RecordPtr old = model::NewModel(kind);
      if (Error e = mongo::FindByID(conn, Of(old), id)) return e;
      RecordPtr rec = old.Clone();
      Randomize(rec, 1 + static_cast<int>(Pick(2)));
      return mongo::Update(conn, Of(old), Of(rec), "u-random");
    });
  }

  Error DeleteOne(const std::string& kind, const std::string& id) {
    Error err = InTransaction([&](const Conn& conn) {
      RecordPtr old = model::NewModel(kind);
      if (Error e = mongo::FindByID(conn, Of(old), id)) return e;
      return mongo::DeleteSoftlyByID(conn, Of(old), id, "u-random");
    });
    if (!err) deleted_.insert(id);
    return err;
  }
};

TEST_F(MapperRandomTest, BothSidesAgreeForEveryLiveRecord) {
  const std::vector<std::string> kinds = Kinds();
  // The acting account exists: a team's soft delete makes it the owner of the
  // team's records, and a later update validates that owner.
  model::User actor;
  actor.ID = "u-random";
  ASSERT_FALSE(InTransaction([&](const Conn& conn) { return mongo::Create(conn, actor); }));
  // Two of each kind first, so that early records have targets.
  for (const auto& k : kinds)
    for (int i = 0; i < 2; ++i) ASSERT_FALSE(CreateOne(k)) << k;
  std::set<std::string> noted;
  pool_->SetChangeListener([&](const Context&, const dao::ChangedRecords& changed) {
    for (const dao::ChangedRecord& r : changed) noted.insert(r.model + ":" + r.id);
    return Error();
  });
  int creates = 0, updates = 0, deletes = 0, reported = 0;
  for (int op = 0; op < 400; ++op) {
    const std::string& kind = kinds[Pick(kinds.size())];
    log_.Clear();
    const auto& pool = ids_[kind];
    const auto before = Snapshot();
    noted.clear();
    std::string own;
    double roll = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (roll < 0.35 || pool.empty()) {
      Error err = CreateOne(kind);
      ASSERT_FALSE(err) << "create " << kind << ": " << err.Text();
      own = kind + ":" + pool.back();
      ++creates;
    } else if (roll < 0.85) {
      // Soft-deleted records are updated like any other.
      const std::string id = pool[Pick(pool.size())];
      Error err = UpdateOne(kind, id);
      ASSERT_FALSE(err) << "update " << kind << " " << id << ": " << err.Text() << "\n" << LastLines();
      own = kind + ":" + id;
      ++updates;
    } else {
      const std::string id = pool[Pick(pool.size())];
      Error err = DeleteOne(kind, id);
      ASSERT_FALSE(err) << "delete " << kind << " " << id << ": " << err.Text();
      own = kind + ":" + id;
      ++deletes;
    }
    for (const std::string& changed : ChangedBetween(before, Snapshot(), own)) {
      EXPECT_TRUE(noted.count(changed)) << "op " << op << " on " << own << " changed " << changed << " unreported";
      ++reported;
    }
  }
  EXPECT_GT(reported, 200);
  RecordProperty("creates", creates);
  RecordProperty("updates", updates);
  RecordProperty("deletes", deletes);

  // For every live record and every relation with an inverse, each referenced
  // record points back. The other direction is the same check made from the
  // other side's relation (every pair is listed from both sides). Records that
  // are soft-deleted are not checked: a soft delete detaches a record from the
  // others but, by design, keeps its own references as they were.
  int checked = 0;
  for (const InverseRow& row : kInverseRows) {
    for (auto& doc : All(std::string(mongo::CollectionForModel(row.kind)))) {
      if (Has(doc.get(), "deletedAt")) continue;
      const std::string id = *Text(doc.get(), "_id");
      std::vector<std::string> targets;
      if (row.form == kSingle) {
        if (auto t = Text(doc.get(), row.relation); t && !t->empty()) targets.push_back(*t);
      } else if (auto l = List(doc.get(), row.relation)) {
        targets = *l;
      }
      for (const std::string& t : targets) {
        auto other = Doc(std::string(mongo::CollectionForModel(row.target)), t);
        ASSERT_TRUE(other) << row.kind << " " << id << " names a missing " << row.target << " " << t;
        bool back = row.inverse_form == kSingle ? Text(other->get(), row.inverse).value_or("") == id
                                               : [&] {
                                                   auto l = List(other->get(), row.inverse);
                                                   return l && std::find(l->begin(), l->end(), id) != l->end();
                                                 }();
        EXPECT_TRUE(back) << row.kind << " " << id << "." << row.relation << " -> " << row.target << " " << t
                          << " does not point back through " << row.inverse;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 100);
  std::cout << "ops: " << creates << " creates, " << updates << " updates, " << deletes << " soft deletes; "
            << checked << " links checked, " << reported << " related changes reported\n";
}

}  // namespace
}  // namespace fendal::odm::testing
