/*
 * Shares a few Redis subscription connections among many listeners. Each channel hashes to one
 * shard, whose single thread owns the connections and polls them. Listen and ~Listening only edit
 * the channel map under the shard's mutex, note the channel in touched and wake the thread; Apply
 * then sends the SUBSCRIBE or UNSUBSCRIBE. Incoming items go through Read to Deliver or Confirmed,
 * and a failed connection ends its listeners through Fail. Listener callbacks run without the
 * mutex, so they may call back into the subscriber.
 */
#include "redis/subscriber.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include "util/thread_name.h"

namespace fendal::redis {
namespace {

// Ids are unique across all shards, so a Listening can never remove another's listener, even if
// its channel was forgotten and created again. Only uniqueness matters, hence the relaxed
// increment.
std::atomic<uint64_t> last_listener_id{0};

Error Closed() {
  static const Error err = Error::Wrap(ErrNetwork, "redis: the subscriber is closed");
  return err;
}

}  // namespace

struct Subscriber::Shard {
  Shard(Dial d, Duration w, size_t per) : dial(std::move(d)), write_timeout(w), per_connection(per ? per : 1) {
    wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  }
  ~Shard() {
    if (wake_fd >= 0) ::close(wake_fd);
  }

  // One connection and what it carries; touched by the shard's thread only.
  struct Link {
    std::unique_ptr<Subscription> sub;
    size_t channels = 0;
    // The channels of the SUBSCRIBE and UNSUBSCRIBE sent and not yet
    // confirmed, in order: a refusal answers the first of them.
    std::deque<std::pair<std::string, bool>> expected;
  };
  struct Channel {
    std::vector<std::pair<uint64_t, std::shared_ptr<Listener>>> listeners;
    Link* link = nullptr;    // where it is subscribed (its SUBSCRIBE was sent)
    // While set, Apply neither subscribes the channel again nor erases it.
    bool pending = false;    // the thread is subscribing it
    bool confirmed = false;  // Redis confirmed the subscription
  };
  using Ended = std::vector<std::pair<std::shared_ptr<Listener>, bool>>;

  // The eventfd adds up writes until it is read, so several wake-ups merge into one. A full
  // counter makes the write fail but leaves the descriptor readable, so the result can be ignored.
  void Wake() {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd, &one, sizeof one);
  }
  // The caller must hold mu. The thread starts with the first touched channel, so an unused shard
  // has none.
  void Touch(const std::string& channel) {
    touched.push_back(channel);
    if (!thread.joinable() && !stopping) thread = std::thread([this] { Run(); });
    Wake();
  }
  // Call this without mu: OnEnd may destroy a Listening, whose destructor takes that mutex.
  static void End(const Ended& ended, const Error& err) {
    for (const auto& [listener, listened] : ended) listener->OnEnd(err, listened);
  }
  // With the lock: takes the listeners of `it` out and forgets the channel.
  void Forget(std::unordered_map<std::string, Channel>::iterator it, Ended* ended) {
    for (auto& [id, listener] : it->second.listeners) ended->emplace_back(std::move(listener), it->second.confirmed);
    listeners -= it->second.listeners.size();
    channels.erase(it);
  }

  void Run();
  // Subscribes or unsubscribes what the listeners' comings and goings ask for.
  void Apply();
  void Subscribe(const std::string& channel);
  void Unsubscribe(const std::string& channel, Link* link);
  void Read(Link* link);
  void Deliver(const std::string& channel, std::string payload);
  void Confirmed(Link* link, bool refused, const std::string& text);
  void Fail(Link* link, const Error& err);
  void Close(Link* link);

  const Dial dial;
  const Duration write_timeout;
  const size_t per_connection;
  const Context ctx = Context::Background().WithCancel();  // ends at Stop
  int wake_fd = -1;

  mutable std::mutex mu;
  std::unordered_map<std::string, Channel> channels;
  std::vector<std::string> touched;
  size_t listeners = 0;
  std::atomic<size_t> connections{0};
  bool stopping = false;
  std::thread thread;

  std::list<std::unique_ptr<Link>> links;  // the thread's
};

void Subscriber::Shard::Run() {
  NameThisThread("redis-listen");
  std::vector<pollfd> fds;
  std::vector<Link*> polled;
  for (;;) {
    Apply();
    bool more;
    {
      std::lock_guard lock(mu);
      if (stopping) return;
      // Subscribe can add to touched without a wake-up, so poll must not block while work is left
      // there.
      more = !touched.empty();
    }
    fds.assign(1, pollfd{wake_fd, POLLIN, 0});
    polled.assign(1, nullptr);
    for (auto& link : links) {
      fds.push_back(pollfd{link->sub->Fd(), POLLIN, 0});
      polled.push_back(link.get());
    }
    if (::poll(fds.data(), fds.size(), more ? 0 : -1) < 0 && errno != EINTR) continue;
    if (fds[0].revents) {
      uint64_t count;
      [[maybe_unused]] ssize_t n = ::read(wake_fd, &count, sizeof count);
    }
    // Entry 0 is the wake descriptor. Read may destroy the link it is given but no other, so the
    // later pointers in polled still hold.
    for (size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents) Read(polled[i]);
  }
}

void Subscriber::Shard::Apply() {
  std::vector<std::string> subscribe;
  std::vector<std::pair<std::string, Link*>> unsubscribe;
  {
    std::lock_guard lock(mu);
    for (const std::string& name : touched) {
      auto it = channels.find(name);
      // A name can be touched twice, or its channel forgotten after a failure, before this runs.
      if (it == channels.end()) continue;
      Channel& c = it->second;
      const bool wanted = !c.listeners.empty();
      if (wanted && !c.link && !c.pending) {
        c.pending = true;
        subscribe.push_back(name);
      } else if (!wanted && c.link) {
        // Clearing the link here detaches the channel at once: a later failure or confirmation on
        // that connection no longer affects it.
        unsubscribe.emplace_back(name, std::exchange(c.link, nullptr));
        c.confirmed = false;
      }
      if (!wanted && !c.link && !c.pending) channels.erase(it);
    }
    touched.clear();
  }
  // Unsubscribing first frees room on existing connections for the new channels.
  for (auto& [name, link] : unsubscribe) Unsubscribe(name, link);
  for (const std::string& name : subscribe) Subscribe(name);
}

// Takes the first connection with room, or dials a new one. Sending and dialing happen without mu,
// so listeners can come and go meanwhile, but the shard's other connections are not read until
// this returns.
void Subscriber::Shard::Subscribe(const std::string& channel) {
  Link* link = nullptr;
  for (auto& l : links)
    if (l->channels < per_connection) {
      link = l.get();
      break;
    }
  Error err;
  const bool dialed = !link;
  if (link) {
    err = link->sub->Send(ctx, "SUBSCRIBE", channel, write_timeout);
    if (!err) link->expected.emplace_back(channel, true);
  } else {
    // Subscribed and confirmed on a connection of its own.
    auto sub = dial(ctx, channel);
    if (sub.ok()) {
      links.push_back(std::make_unique<Link>());
      link = links.back().get();
      link->sub = std::move(sub).value();
      connections.fetch_add(1, std::memory_order_relaxed);
    } else {
      err = sub.error();
    }
  }
  Ended ended;
  {
    std::lock_guard lock(mu);
    // The entry is still there: Apply keeps pending channels, and Fail and Confirmed forget only
    // channels whose link matches, which is null until set below.
    auto it = channels.find(channel);
    Channel& c = it->second;
    c.pending = false;
    if (!err) {
      c.link = link;
      c.confirmed = dialed;
      link->channels++;
      if (c.listeners.empty()) touched.push_back(channel);  // left meanwhile
    } else if (!link) {
      Forget(it, &ended);
    } else {
      c.link = link;  // it goes with the connection
    }
  }
  if (err && link) return Fail(link, err);
  End(ended, err);
  // A message that came in the read of the confirmation waits in the
  // connection's buffer, which no poll shows.
  if (dialed && !err) Read(link);
}

void Subscriber::Shard::Unsubscribe(const std::string& channel, Link* link) {
  // Closing the connection also ends its last subscription, so no UNSUBSCRIBE is needed.
  if (--link->channels == 0) return Close(link);
  if (Error err = link->sub->Send(ctx, "UNSUBSCRIBE", channel, write_timeout)) return Fail(link, err);
  link->expected.emplace_back(channel, false);
}

void Subscriber::Shard::Read(Link* link) {
  std::vector<Reply> items;
  // Items that arrived before an error are handled first; only then does Fail drop the connection.
  const Error err = link->sub->ReceiveNow(&items);
  for (Reply& item : items) {
    if (item.IsError()) {
      Confirmed(link, true, item.str);
      continue;
    }
    auto& e = item.elements;
    // Redis pushes arrays of three: a message is "message", channel, payload, and a confirmation
    // is its kind, the channel and a count.
    if (item.type != Reply::Type::kArray || e.size() != 3) continue;
    if (e[0].str == "message") Deliver(e[1].str, std::move(e[2].str));
    else if (e[0].str == "subscribe" || e[0].str == "unsubscribe") Confirmed(link, false, "");
  }
  if (err) Fail(link, err);
}

void Subscriber::Shard::Deliver(const std::string& channel, std::string payload) {
  // The copied pointers keep the listeners alive outside the lock, so one may still get this
  // message just after its Listening was destroyed.
  std::vector<std::shared_ptr<Listener>> to;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(channel);
    if (it == channels.end()) return;
    to.reserve(it->second.listeners.size());
    for (const auto& [id, listener] : it->second.listeners) to.push_back(listener);
  }
  // The last listener takes the payload by move: with three listeners it is copied twice.
  for (size_t i = 0; i < to.size(); ++i) to[i]->OnMessage(i + 1 < to.size() ? payload : std::move(payload));
}

void Subscriber::Shard::Confirmed(Link* link, bool refused, const std::string& text) {
  if (link->expected.empty()) return;
  // With (a, subscribe) and (b, unsubscribe) expected, a refusal ends a's listeners and the next
  // confirmation is taken as b's.
  auto [channel, subscribing] = std::move(link->expected.front());
  link->expected.pop_front();
  if (!subscribing) return;
  Ended ended;
  {
    std::lock_guard lock(mu);
    auto it = channels.find(channel);
    // The listeners may have left since the SUBSCRIBE was sent, and the channel may be gone or on
    // another connection.
    if (it == channels.end() || it->second.link != link) return;
    if (!refused) {
      it->second.confirmed = true;
      return;
    }
    link->channels--;
    Forget(it, &ended);
  }
  End(ended, ServerError(text));
}

void Subscriber::Shard::Fail(Link* link, const Error& err) {
  Ended ended;
  {
    std::lock_guard lock(mu);
    for (auto it = channels.begin(); it != channels.end();) {
      auto next = std::next(it);
      if (it->second.link == link) Forget(it, &ended);
      it = next;
    }
  }
  // Close destroys the link, so the channels pointing to it must be forgotten first.
  Close(link);
  End(ended, err);
}

void Subscriber::Shard::Close(Link* link) {
  links.remove_if([link](const std::unique_ptr<Link>& l) { return l.get() == link; });
  connections.fetch_sub(1, std::memory_order_relaxed);
}

Subscriber::Listening::~Listening() {
  std::lock_guard lock(shard_->mu);
  auto it = shard_->channels.find(channel_);
  if (it == shard_->channels.end()) return;
  auto& listeners = it->second.listeners;
  for (auto l = listeners.begin(); l != listeners.end(); ++l)
    if (l->first == id_) {
      listeners.erase(l);
      shard_->listeners--;
      if (listeners.empty() && !shard_->stopping) shard_->Touch(channel_);
      return;
    }
}

Subscriber::Subscriber(Dial dial, Duration write_timeout, SubscriberOptions options) {
  // At least one shard is needed, since Listen takes the hash modulo their number.
  for (size_t i = 0; i < std::max<size_t>(options.shards, 1); ++i)
    shards_.push_back(std::make_shared<Shard>(dial, write_timeout, options.channels_per_connection));
}

// Stopping bars new listeners and threads, Cancel ends a dial or send in progress, and Wake ends
// the poll. Only after the join may links be touched from here. A callback on a shard's thread
// must not destroy the subscriber, as that thread would join itself.
Subscriber::~Subscriber() {
  for (auto& shard : shards_) {
    {
      std::lock_guard lock(shard->mu);
      shard->stopping = true;
    }
    shard->ctx.Cancel();
    shard->Wake();
    if (shard->thread.joinable()) shard->thread.join();
    Shard::Ended ended;
    {
      std::lock_guard lock(shard->mu);
      while (!shard->channels.empty()) shard->Forget(shard->channels.begin(), &ended);
    }
    shard->links.clear();
    Shard::End(ended, Closed());
  }
}

std::unique_ptr<Subscriber::Listening> Subscriber::Listen(std::string channel, std::shared_ptr<Listener> listener) {
  const std::shared_ptr<Shard>& shard = shards_[std::hash<std::string>()(channel) % shards_.size()];
  const uint64_t id = last_listener_id.fetch_add(1, std::memory_order_relaxed) + 1;
  {
    std::lock_guard lock(shard->mu);
    if (!shard->stopping) {
      Shard::Channel& c = shard->channels[channel];
      c.listeners.emplace_back(id, listener);
      shard->listeners++;
      // If the channel is already subscribed or being subscribed, the listener just joins it and
      // Redis is not asked again.
      if (!c.link && !c.pending) shard->Touch(channel);
      return std::make_unique<Listening>(shard, std::move(channel), id);
    }
  }
  // Here OnEnd runs on the caller's thread, before Listen returns. The Listening handed back
  // matches no entry, so destroying it changes nothing.
  listener->OnEnd(Closed(), false);
  return std::make_unique<Listening>(shard, std::move(channel), id);
}

// Shards are locked one after another, so the sums are not a snapshot of a single moment.
Subscriber::Stats Subscriber::GetStats() const {
  Stats st;
  for (const auto& shard : shards_) {
    std::lock_guard lock(shard->mu);
    st.connections += shard->connections.load(std::memory_order_relaxed);
    st.channels += shard->channels.size();
    st.listeners += shard->listeners;
  }
  return st;
}

}  // namespace fendal::redis
