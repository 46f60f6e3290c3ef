#include "redis/model_cache.h"

#include <algorithm>

#include "dao/errors.h"
#include "log/logger.h"
#include "model/registry.h"
#include "redis/hash_codec.h"
#include "redis/keys.h"
#include "util/pluralizer.h"

namespace fendal::redis {
namespace {

// The ids a reference field holds: its one id (none when empty) or its list.
std::vector<std::string> IDsOf(const model::FieldInfo& f, const void* record) {
  if (const std::string* id = model::StringField(f, record)) {
    if (id->empty()) return {};
    return {*id};
  }
  if (const model::OptStrings* ids = model::StringListField(f, record); ids && *ids) return **ids;
  return {};
}

// Whether the target's field that points back holds one id.
bool InverseHoldsOneID(const model::Relation& rel) {
  if (rel.inverse.empty()) return false;
  const model::RecordInfo* target = model::FindModel(rel.target);
  if (!target) return false;
  const model::FieldInfo* back = target->FieldByBsonKey(rel.inverse);
  return back && back->kind == model::Kind::kString;
}

}  // namespace

std::vector<std::string> EvictionKeys(const model::RecordInfo& info, const void* record) {
  std::vector<std::string> keys;
  for (bool lists : {false, true}) {
    for (const model::FieldInfo& f : info.fields) {
      if (!f.relation || f.relation.has_many != lists) continue;
      const std::string prefix = "m:" + pluralizer::Singular(f.relation.target) + ":";
      for (const std::string& id : IDsOf(f, record)) keys.push_back(prefix + id);
    }
  }
  return keys;
}

std::vector<PointedTarget> NewlyPointedTargets(const model::RecordInfo& info, const void* previous,
                                               const void* record) {
  std::vector<PointedTarget> out;
  for (const model::FieldInfo& f : info.fields) {
    if (!f.relation || !InverseHoldsOneID(f.relation)) continue;
    const std::vector<std::string> before = previous ? IDsOf(f, previous) : std::vector<std::string>{};
    for (std::string& id : IDsOf(f, record))
      if (std::find(before.begin(), before.end(), id) == before.end())
        out.push_back(PointedTarget{f.relation.target, std::move(id), f.relation.inverse});
  }
  return out;
}

ModelCache::ModelCache(RedisClient* redisClient, const model::RecordInfo& info, CachedKind kind,
                       ReferenceHolders* holders)
    : redisClient_(redisClient), info_(info), kind_(kind), holders_(holders) {}

std::string ModelCache::Key(std::string_view id) const { return KeyForModel(kind_.model, id); }

ModelCache::Copy ModelCache::Read(const Context& ctx, const std::string& id, void* record) const {
  auto reply = redisClient_->Do(ctx, {"HGETALL", Key(id)});
  if (!reply.ok()) {
    log::Root().WithError(reply.error()).Error("Failed looking up " + std::string(kind_.noun) + " in cache");
    return {};
  }
  if (reply->elements.empty()) return {};
  *model::StringField(*info_.audit.id, record) = id;
  return Copy{true, Marshal(HashFromReply(*reply), &info_, record)};
}

void ModelCache::QueueStore(Pipeline& pipeline, const void* record) const {
  QueueHashWrite(pipeline, Key(*model::StringField(*info_.audit.id, record)), Unmarshal(info_, record),
                 kCachedCopyLifetime);
}

void ModelCache::QueueEvict(Pipeline& pipeline, const void* record) const {
  QueueDeletes(pipeline, EvictionKeys(info_, record));
}

void ModelCache::QueueDeletes(Pipeline& pipeline, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) pipeline.Add({"DEL", key});
}

std::vector<std::string> ModelCache::DisplacedHolderKeys(const Context& ctx, const void* previous,
                                                         const void* record) const {
  std::vector<std::string> keys;
  if (!holders_) return keys;
  const std::string& own_id = *model::StringField(*info_.audit.id, record);
  for (const PointedTarget& t : NewlyPointedTargets(info_, previous, record)) {
    auto holder = holders_->HolderOf(ctx, t.model, t.id, t.inverse);
    if (!holder.ok()) {
      log::Root().WithError(holder.error()).Error("Failed looking up previous holder of " + std::string(t.model));
      continue;
    }
    if (!holder->empty() && *holder != own_id) keys.push_back(Key(*holder));
  }
  return keys;
}

Error ModelCache::Write(const Context& ctx, Pipeline& pipeline) const { return redisClient_->Exec(ctx, pipeline); }

void ModelCache::LogFailedPrevious(const Error& err, bool updating) const {
  const bool quiet = !updating || kind_.quiet_missing_previous_on_update;
  if (quiet && err.Is(dao::ErrNotFound)) return;
  log::Root().WithError(err).Error("Failed looking up previous " + std::string(kind_.noun));
}

}  // namespace fendal::redis
