#pragma once
// Live activity shared with the platform's other services: which accounts,
// team members and devices were active on each (local) day and which devices
// are connected now, as Redis sets and sorted sets under "s:" keys. This
// process only adds to them; other services read, expire and trim them.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "dao/contracts.h"
#include "log/logger.h"
#include "redis/client.h"

namespace fendal::redis {

class RedisStateDAO : public dao::StateDAO {
 public:
  using Now = std::function<std::chrono::system_clock::time_point()>;

  // `now` gives the current time (the day and the expiry scores follow it).
  RedisStateDAO(RedisClient* redis_client, Now now);

  // SADD s:dau:<day> <account>.
  Error TrackActiveAccount(const Context& ctx, const std::string& account_id) override;
  // SADD s:datm:<day>:<team> <account> for each team, in one round trip.
  Error TrackActiveTeamMember(const Context& ctx, const std::string& account_id,
                              const std::vector<std::string>& team_ids) override;
  // ZADD s:cd, ZADD s:c2cd:<conn> (with a connection id) at now + ttl seconds,
  // and SADD s:dad:<day>, in one round trip.
  Error TrackActiveDevice(const Context& ctx, const std::string& connection_id, const std::string& device_id,
                          uint32_t ttl_secs) override;

  // SADD s:psi:<day> with every id (Redis refuses an empty list).
  Error TrackDailyProvisionedServiceInstances(const Context& ctx, const std::vector<std::string>& ids);
  // The members of s:psi:<the local day of `when`>.
  Result<std::vector<std::string>> GetDailyProvisionedServiceInstances(const Context& ctx,
                                                                       std::chrono::system_clock::time_point when);
  // The agents of s:ca whose expiry score has not passed, earliest first.
  Result<std::vector<std::string>> GetOnlineAgentIDs(const Context& ctx);
  // The first such agent of s:c2ca:<conn>, or empty text.
  Result<std::string> GetOnlineAgentIDByConnectionID(const Context& ctx, const std::string& connection_id);

 private:
  // The fields of an operation's lines, made only when a line is written.
  using LoggerFor = std::function<log::Logger()>;
  Error Write(const Context& ctx, Pipeline& pipeline, const LoggerFor& logger, const char* failure);
  void Trace(const LoggerFor& logger, const char* name) const;

  log::Logger logger_;
  RedisClient* redis_client_;
  Now now_;
};

// Over the process's client (or none: every operation then fails with
// NoRedisError()), on the system clock.
std::unique_ptr<RedisStateDAO> NewStateDAO(RedisClient* redis_client);

// The local calendar day of a point in time, "YYYY-MM-DD".
std::string LocalDay(std::chrono::system_clock::time_point when);

}  // namespace fendal::redis
