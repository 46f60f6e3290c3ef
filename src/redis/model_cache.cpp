#include "redis/model_cache.h"

#include <algorithm>
#include <unordered_set>

#include "log/logger.h"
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

bool IsCached(std::string_view model) {
  return std::find(std::begin(kCachedModels), std::end(kCachedModels), model) != std::end(kCachedModels);
}

// The database keeps times to the millisecond; a copy keeps what a read of
// the database gives.
void CutTimesToMillis(const model::RecordInfo& info, void* record) {
  for (const model::FieldInfo& f : info.fields) {
    if (model::Time* t = model::TimeField(f, record)) *t = t->TruncatedToMillis();
    else if (std::optional<model::Time>* o = model::OptTimeField(f, record); o && *o) **o = (*o)->TruncatedToMillis();
  }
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

std::vector<std::string> ChangedCopyKeys(const dao::ChangedRecords& changed) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  for (const dao::ChangedRecord& r : changed) {
    if (!IsCached(r.model)) continue;
    std::string key = KeyForModel(r.model, r.id);
    if (seen.insert(key).second) keys.push_back(std::move(key));
  }
  return keys;
}

dao::ChangeListener EvictChangedCopies(RedisClient* redis_client) {
  return [redis_client](const Context& ctx, const dao::ChangedRecords& changed) -> Error {
    if (ChangedCopies* gathered = ctx.Object(ContextKeyChangedCopies)) {
      gathered->changed.insert(gathered->changed.end(), changed.begin(), changed.end());
      gathered->heard = true;
      return {};
    }
    const std::vector<std::string> keys = ChangedCopyKeys(changed);
    if (keys.empty()) return {};
    Pipeline pipeline(/*transaction=*/true);
    ModelCache::QueueDeletes(pipeline, keys);
    return redis_client->Exec(AfterWrite(), pipeline);
  };
}

ModelCache::ModelCache(RedisClient* redis_client, const model::RecordInfo& info, CachedKind kind)
    : redis_client_(redis_client), info_(info), kind_(kind) {}

std::string ModelCache::Key(std::string_view id) const { return KeyForModel(kind_.model, id); }

ModelCache::Copy ModelCache::Read(const Context& ctx, const std::string& id, void* record) const {
  auto reply = redis_client_->Do(ctx, {"HGETALL", Key(id)});
  if (!reply.ok()) {
    log::Root().WithError(reply.error()).Error("Failed looking up " + std::string(kind_.noun) + " in cache");
    return {};
  }
  if (reply->elements.empty()) return {};
  *model::StringField(*info_.audit.id, record) = id;
  return Copy{true, Marshal(HashFromReply(std::move(reply).value()), &info_, record)};
}

void ModelCache::QueueStore(Pipeline& pipeline, const void* record) const {
  model::RecordPtr copy = info_.Clone(record);
  CutTimesToMillis(info_, copy.get());
  QueueHashWrite(pipeline, Key(*model::StringField(*info_.audit.id, record)), Unmarshal(info_, copy.get()),
                 kCachedCopyLifetime);
}

void ModelCache::QueueEvict(Pipeline& pipeline, const void* record) const {
  QueueDeletes(pipeline, EvictionKeys(info_, record));
}

void ModelCache::QueueDeletes(Pipeline& pipeline, const std::vector<std::string>& keys) {
  for (const std::string& key : keys) pipeline.Add({"DEL", key});
}

Error ModelCache::Write(const Context& ctx, Pipeline& pipeline) const { return redis_client_->Exec(ctx, pipeline); }

}  // namespace fendal::redis
