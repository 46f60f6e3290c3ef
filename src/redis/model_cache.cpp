#include "redis/model_cache.h"

#include <charconv>
#include <unordered_set>

#include "log/logger.h"
#include "model/kinds.h"
#include "model/model.h"
#include "model/time_text.h"
#include "redis/keys.h"
#include "util/pluralizer.h"

namespace fendal::redis {
namespace {

// KEYS: a copy and its marker, for each copy. ARGV: the stamp ("" for none),
// the copy's lifetime in seconds, the marker's in milliseconds; then for each
// copy its action ("s" stored, "w" stored else deleted, then marked, "d"
// deleted and marked), its field count and its fields and values. A copy is
// stored only for a stamp younger than the markers' lifetime, where no marker
// is as new as the stamp. Run again (a retry after a lost reply), it can only
// delete a copy its first run wrote: never one older.
constexpr std::string_view kCopyScript = R"lua(
local t = redis.call('TIME')
local now = tonumber(t[1]) * 1000000 + tonumber(t[2])
local stamp = tonumber(ARGV[1])
local fresh = stamp ~= nil and now - stamp < tonumber(ARGV[3]) * 1000
local marked = string.format('%.0f', now)
local at = 4
for i = 1, #KEYS, 2 do
  local action, n = ARGV[at], tonumber(ARGV[at + 1])
  local copy, mark = KEYS[i], KEYS[i + 1]
  if action == 'd' then
    redis.call('DEL', copy)
  else
    local seen = tonumber(redis.call('GET', mark) or '')
    if fresh and (seen == nil or seen < stamp) then
      redis.call('DEL', copy)
      if n > 0 then redis.call('HSET', copy, unpack(ARGV, at + 2, at + 1 + 2 * n)) end
      redis.call('EXPIRE', copy, ARGV[2])
    elseif action == 'w' then
      redis.call('DEL', copy)
    end
  end
  if action ~= 's' then redis.call('SET', mark, marked, 'PX', ARGV[3]) end
  at = at + 2 + 2 * n
end
return 0
)lua";

// The ids a reference field holds: its one id (none when empty) or its list.
std::vector<std::string> IDsOf(const model::FieldInfo& f, const void* record) {
  if (const std::string* id = model::StringField(f, record)) {
    if (id->empty()) return {};
    return {*id};
  }
  if (const model::OptStrings* ids = model::StringListField(f, record); ids && *ids) return **ids;
  return {};
}

// A stamp from TIME's reply: seconds and microseconds, as texts.
Result<CacheStamp> StampOf(const Reply& reply) {
  const std::vector<std::string> parts = reply.Strings();
  int64_t seconds = 0, micros = 0;
  if (parts.size() != 2 || std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), seconds).ec != std::errc() ||
      std::from_chars(parts[1].data(), parts[1].data() + parts[1].size(), micros).ec != std::errc())
    return Error::New("redis: TIME answered no time");
  return seconds * 1'000'000 + micros;
}

}  // namespace

bool IsCachedModel(std::string_view model_name) {
#define FENDAL_IS_CACHED(Type, noun) \
  if (model_name == model::Type::Info().model_name) return true;
  FENDAL_CACHED_KINDS(FENDAL_IS_CACHED)
#undef FENDAL_IS_CACHED
  return false;
}

std::string MarkerKey(std::string_view copy_key) { return "e:" + std::string(copy_key); }

void CopyChanges::Add(char action, std::string key, const HashFields* fields) {
  std::string marker = MarkerKey(key);
  keys_.push_back(std::move(key));
  keys_.push_back(std::move(marker));
  args_.emplace_back(1, action);
  args_.push_back(std::to_string(fields ? fields->size() : 0));
  if (fields)
    for (const auto& [name, value] : *fields) {
      args_.push_back(name);
      args_.push_back(value);
    }
}

Error CopyChanges::Send(const Context& ctx, RedisClient& client) const {
  if (keys_.empty()) return {};
  const std::string stamp = stamp_ ? std::to_string(*stamp_) : std::string();
  const std::string lifetime = std::to_string(kCachedCopyLifetime.count());
  const std::string mark_ms = std::to_string(std::chrono::milliseconds(kEvictionMarkLifetime).count());
  const std::string key_count = std::to_string(keys_.size());
  std::vector<std::string_view> argv = {"EVAL", kCopyScript, key_count};
  argv.reserve(argv.size() + keys_.size() + 3 + args_.size());
  argv.insert(argv.end(), keys_.begin(), keys_.end());
  argv.insert(argv.end(), {stamp, lifetime, mark_ms});
  argv.insert(argv.end(), args_.begin(), args_.end());
  Pipeline pipeline;
  pipeline.AddRepeatable(argv);
  return client.Exec(ctx, pipeline);
}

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
    if (!IsCachedModel(r.model)) continue;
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
    CopyChanges changes(std::nullopt);
    for (std::string& key : ChangedCopyKeys(changed)) changes.Delete(std::move(key));
    return changes.Send(AfterWrite(), *redis_client);
  };
}

ModelCache::ModelCache(RedisClient* redis_client, const model::RecordInfo& info)
    : redis_client_(redis_client), info_(info), key_prefix_(KeyForModel(info.model_name, "")) {}

std::string ModelCache::Key(std::string_view id) const {
  std::string key = key_prefix_;
  key.append(id);
  return key;
}

ModelCache::Copy ModelCache::Read(const Context& ctx, const std::string& id, void* record) const {
  Pipeline pipeline;
  pipeline.Add({"HGETALL", Key(id)});
  pipeline.Add({"TIME"});
  if (Error err = redis_client_->Exec(ctx, pipeline)) {
    log::Root().WithError(err).Error("Failed looking up " + std::string(info_.model_name) + " in cache");
    return Copy{false, {}, err};
  }
  Reply hash = std::move(pipeline.Replies()[0]);
  Copy copy{false, {}, StampOf(pipeline.Replies()[1])};
  if (hash.elements.empty()) return copy;
  *model::StringField(*info_.audit.id, record) = id;
  copy.found = true;
  copy.err = Marshal(HashFromReply(std::move(hash)), &info_, record);
  return copy;
}

Result<CacheStamp> ModelCache::Stamp(const Context& ctx) const {
  auto reply = redis_client_->Do(ctx, {"TIME"});
  if (!reply.ok()) return reply.error();
  return StampOf(*reply);
}

std::optional<HashFields> ModelCache::Fields(const void* record) const {
  bool whole = true;
  HashFields fields = Unmarshal(info_, record, &whole);
  if (!whole) return std::nullopt;
  // The database keeps times to the millisecond; a copy keeps what a read of
  // it gives. The hash lists the fields it holds in the record's order.
  void* readable = const_cast<void*>(record);  // only read
  size_t at = 0;
  for (const model::FieldInfo& f : info_.fields) {
    if (at == fields.size()) break;
    if (fields[at].first != f.bson_key) continue;
    if (const model::Time* t = model::TimeField(f, readable))
      fields[at].second = model::FormatRFC3339Nano(t->TruncatedToMillis());
    else if (const std::optional<model::Time>* o = model::OptTimeField(f, readable); o && *o)
      fields[at].second = model::FormatRFC3339Nano((*o)->TruncatedToMillis());
    ++at;
  }
  return fields;
}

// A record that its hash cannot hold whole gets no copy: reads of it go to
// the database, and answer what the database holds.
void ModelCache::Store(CopyChanges& changes, const void* record) const {
  if (auto fields = Fields(record)) changes.Store(Key(*model::StringField(*info_.audit.id, record)), *fields);
}

void ModelCache::Replace(CopyChanges& changes, const void* record) const {
  std::string key = Key(*model::StringField(*info_.audit.id, record));
  if (auto fields = Fields(record)) changes.Replace(std::move(key), *fields);
  else changes.Delete(std::move(key));
}

void ModelCache::Evict(CopyChanges& changes, const void* record) const {
  for (std::string& key : EvictionKeys(info_, record)) changes.Delete(std::move(key));
}

}  // namespace fendal::redis
