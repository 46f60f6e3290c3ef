#pragma once
// The connections that may be closed to make room for a new one (nothing in
// progress, or lingering before they close), oldest first. A connection puts
// itself in as it goes idle and takes itself out as it stops being so or
// ends; the listener evicts from here.
#include <list>
#include <memory>
#include <mutex>

namespace fendal::net {

class Connection;

class IdleConnections {
 public:
  using Place = std::list<std::weak_ptr<Connection>>::iterator;

  Place Add(std::weak_ptr<Connection> conn) {
    std::lock_guard<std::mutex> lock(mu_);
    return idle_.insert(idle_.end(), std::move(conn));
  }
  void Remove(Place place) {
    std::lock_guard<std::mutex> lock(mu_);
    idle_.erase(place);
  }
  // The oldest still there, or null.
  std::shared_ptr<Connection> Oldest() {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& weak : idle_)
      if (auto conn = weak.lock()) return conn;
    return nullptr;
  }

 private:
  std::mutex mu_;
  std::list<std::weak_ptr<Connection>> idle_;
};

}  // namespace fendal::net
