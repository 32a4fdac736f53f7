#include "cluster/node.h"

#include <uv.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "cluster/entry.h"
#include "cluster/state_machine.h"
#include "core/log.h"

namespace kavrel::cluster {
namespace {

constexpr const char* kTarget = "kavrel_cluster";
constexpr unsigned kTickMs = 10;
constexpr int kNotTransferred = -1;  // a transfer's status: the leader is still this member
constexpr unsigned kSnapshotThreshold = 8192;  // entries between two snapshots
constexpr unsigned kSnapshotTrailing = 4096;   // entries kept behind a snapshot

// A batch of the write road on its way through the replicated log.
struct Proposal {
  Bytes records;
  std::chrono::steady_clock::time_point proposed;
  std::uint64_t id = 0;     // this member's proposal number
  std::uint64_t index = 0;  // where it was applied as this member's own
  struct raft_apply request {};
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                 // guarded by mu
  Result<std::uint64_t> outcome{0};  // guarded by mu
};

void finish(Proposal& p, Result<std::uint64_t> outcome) {
  std::scoped_lock lock(p.mu);
  p.outcome = std::move(outcome);
  p.done = true;
  p.cv.notify_all();
}

KavrelError raft_error(std::string_view what, int rv) {
  return KavrelError::internal(fmt::format("{}: {}", what, raft_strerror(rv)));
}

const char* member_role(int role) {
  switch (role) {
    case RAFT_VOTER: return "voter";
    case RAFT_STANDBY: return "standby";
    default: return "spare";
  }
}

const char* role_name(int state) {
  switch (state) {
    case RAFT_LEADER: return "leader";
    case RAFT_FOLLOWER: return "follower";
    case RAFT_CANDIDATE: return "candidate";
    default: return "unavailable";
  }
}

}  // namespace

struct Node::Loop {
  NodeOptions options;
  std::unique_ptr<StateMachine> machine;
  uv_loop_t loop{};
  raft_uv_transport transport{};
  raft_io io{};
  struct raft raft {};
  uv_async_t wake{};
  uv_timer_t tick{};
  std::thread thread;

  // Shared with the writers' threads.
  mutable std::mutex mu;
  std::deque<Proposal*> queue;  // guarded by mu
  // Work for the loop's thread, told whether the node is stopping instead.
  std::deque<std::function<void(bool stopping)>> tasks;  // guarded by mu
  bool stopping = false;                                 // guarded by mu
  Status status;                                         // guarded by mu; refreshed by the loop
  std::atomic<bool> writable{false};
  std::atomic<bool> leading{false};
  // Until when this member serves reads, in steady_clock nanoseconds (see Node::refuse_reads):
  // the leader's lease, or a follower's last contact with its leader plus an election time-out.
  std::atomic<std::int64_t> reads_until{0};
  bool transferring = false;  // a leadership transfer is under way: no lease

  // The loop's own.
  std::uint64_t next_proposal = 1;
  std::map<std::uint64_t, Proposal*> live;  // proposed, not yet answered
  std::uint64_t ready_term = 0;             // the term whose Leader entry is applied
  bool announcing = false;                  // a Leader entry is proposed
  std::uint64_t announcing_term = 0;
  struct raft_apply announce {};
  std::chrono::steady_clock::time_point announced;
  struct raft_barrier barrier {};
  bool barrier_out = false;
  std::chrono::steady_clock::time_point barrier_sent;
  bool closing = false;

  std::chrono::nanoseconds lease_span() const {
    return std::chrono::milliseconds(options.election_timeout_ms) * 9 / 10;
  }
  // An entry proposed at `proposed`, in the current term, is committed.
  void renew_lease(std::chrono::steady_clock::time_point proposed) {
    if (!leading.load() || transferring) return;
    const std::int64_t until = (proposed + lease_span()).time_since_epoch().count();
    std::int64_t now = reads_until.load(std::memory_order_relaxed);
    while (now < until && !reads_until.compare_exchange_weak(now, until)) {
    }
  }
  void renew_lease_if_due() {
    const auto now = std::chrono::steady_clock::now();
    const auto left = std::chrono::nanoseconds(reads_until.load()) - now.time_since_epoch();
    if (barrier_out || left > lease_span() / 2) return;
    barrier.data = this;
    barrier_sent = now;
    if (raft_barrier(&raft, &barrier, [](struct raft_barrier* req, int status) {
          auto& self = *static_cast<Loop*>(req->data);
          self.barrier_out = false;
          if (status == 0) self.renew_lease(self.barrier_sent);
        }) == 0) {
      barrier_out = true;
    }
  }

  KavrelError not_leader() const {
    std::scoped_lock lock(mu);
    if (status.leader == 0 || status.leader == options.id) {
      return KavrelError::not_leader("Not leader: no leader is known");
    }
    if (status.leader_address.empty()) {
      return KavrelError::not_leader(fmt::format("Not leader: node {}", status.leader));
    }
    return KavrelError::not_leader(
        fmt::format("Not leader: node {} at {}", status.leader, status.leader_address));
  }

  // Loop thread from here on.
  void refresh() {
    const int state = raft_state(&raft);
    const bool leader = state == RAFT_LEADER;
    if (leader && ready_term != raft.current_term && !announcing) propose_leader();
    writable.store(leader && ready_term == raft.current_term, std::memory_order_release);
    if (leader != leading.load()) {
      // A new lead starts without a lease (its Leader entry's commit gives the first), and a
      // lead that ended leaves none behind.
      reads_until.store(0);
      leading.store(leader);
    }
    if (leader && ready_term == raft.current_term) renew_lease_if_due();
    raft_id leader_id = 0;
    const char* leader_raft_address = nullptr;
    raft_leader(&raft, &leader_id, &leader_raft_address);
    std::string leader_address = leader_id != 0 ? machine->client_address(leader_id) : "";
    const raft_time now_ms = raft.io->time(raft.io);
    const raft_time silent_ms =
        now_ms > raft.election_timer_start ? now_ms - raft.election_timer_start : 0;
    if (state == RAFT_FOLLOWER && leader_id != 0) {
      // Its leader was heard silent_ms ago: reads go on for an election time-out from then.
      const auto contact = std::chrono::steady_clock::now() - std::chrono::milliseconds(silent_ms);
      reads_until.store((contact + std::chrono::milliseconds(options.election_timeout_ms))
                            .time_since_epoch()
                            .count());
    }
    std::scoped_lock lock(mu);
    status.id = options.id;
    status.role = role_name(state);
    status.term = raft.current_term;
    status.leader = leader_id;
    status.leader_address = std::move(leader_address);
    status.commit_index = raft.commit_index;
    status.applied_index = raft_last_applied(&raft);
    status.writable = writable.load(std::memory_order_relaxed);
    status.staleness_ms = leader ? 0 : silent_ms;
    status.members.clear();
    for (unsigned i = 0; i < raft.configuration.n; ++i) {
      const raft_server& m = raft.configuration.servers[i];
      status.members.push_back({m.id, m.address, member_role(m.role)});
    }
  }

  void propose_leader() {
    const Bytes payload = encode_leader(options.id, options.client_address);
    raft_buffer buf{raft_malloc(payload.size()), payload.size()};
    if (buf.base == nullptr) return;
    std::memcpy(buf.base, payload.data(), payload.size());
    announce.data = this;
    announcing_term = raft.current_term;
    announced = std::chrono::steady_clock::now();
    const int rv =
        raft_apply(&raft, &announce, &buf, 1, [](struct raft_apply* req, int status, void*) {
          auto& self = *static_cast<Loop*>(req->data);
          self.announcing = false;
          if (status == 0 && raft_state(&self.raft) == RAFT_LEADER &&
              self.raft.current_term == self.announcing_term) {
            self.ready_term = self.announcing_term;
            self.renew_lease(self.announced);
            log::info(kTarget, "Node {} leads term {} and takes writes", self.options.id,
                      self.ready_term);
          }
          self.refresh();
        });
    if (rv != 0) {
      raft_free(buf.base);
      return;
    }
    announcing = true;
  }

  void submit(Proposal& p) {
    if (!writable.load(std::memory_order_acquire)) return finish(p, fail(not_leader()));
    p.id = next_proposal++;
    const Bytes payload = encode_records(options.id, p.id, p.records);
    raft_buffer buf{raft_malloc(payload.size()), payload.size()};
    if (buf.base == nullptr) return finish(p, fail(KavrelError::internal("Out of memory")));
    std::memcpy(buf.base, payload.data(), payload.size());
    p.request.data = &p;
    p.proposed = std::chrono::steady_clock::now();
    const int rv =
        raft_apply(&raft, &p.request, &buf, 1, [](struct raft_apply* req, int status, void*) {
          on_applied(*static_cast<Proposal*>(req->data), status);
        });
    if (rv != 0) {
      raft_free(buf.base);
      return finish(p, fail(rv == RAFT_NOTLEADER ? not_leader() : raft_error("Propose", rv)));
    }
    live[p.id] = &p;
  }

  static void on_applied(Proposal& p, int status) {
    Loop& self = *current_;
    self.live.erase(p.id);
    if (status == 0 && p.index != 0) {
      self.renew_lease(p.proposed);
      return finish(p, p.index);
    }
    finish(p, fail(KavrelError::outcome_unknown(
                  fmt::format("Outcome unknown: the write may or may not be committed ({})",
                              raft_strerror(status)))));
  }

  bool own(std::uint64_t proposal, std::uint64_t index) {
    auto it = live.find(proposal);
    if (it == live.end()) return false;
    it->second->index = index;
    return true;
  }

  void on_wake() {
    std::deque<Proposal*> taken;
    std::deque<std::function<void(bool)>> work;
    bool stop = false;
    {
      std::scoped_lock lock(mu);
      taken.swap(queue);
      work.swap(tasks);
      stop = stopping;
    }
    for (auto& task : work) task(stop || closing);
    for (Proposal* p : taken) {
      if (stop) {
        finish(*p, fail(KavrelError::not_leader("Not leader: the server is stopping")));
      } else {
        submit(*p);
      }
    }
    if (stop && !closing) close();
  }

  void close() {
    closing = true;
    writable.store(false);
    uv_timer_stop(&tick);
    raft_close(&raft, [](struct raft* r) {
      auto& self = *static_cast<Loop*>(r->data);
      raft_uv_close(&self.io);
      raft_uv_tcp_close(&self.transport);
      uv_close(reinterpret_cast<uv_handle_t*>(&self.wake), nullptr);
      uv_close(reinterpret_cast<uv_handle_t*>(&self.tick), nullptr);
    });
  }

  static thread_local Loop* current_;
};

thread_local Node::Loop* Node::Loop::current_ = nullptr;

Node::Node(std::unique_ptr<Loop> loop) : loop_(std::move(loop)) {}

Result<std::shared_ptr<Node>> Node::start(NodeOptions options, DurableStorage& storage) {
  auto l = std::make_unique<Loop>();
  l->options = std::move(options);
  Loop& self = *l;
  std::error_code ec;
  std::filesystem::create_directories(self.options.dir, ec);
  if (ec) {
    return fail(KavrelError::io_message(
        fmt::format("Cannot create {}: {}", self.options.dir.string(), ec.message())));
  }
  if (int rv = uv_loop_init(&self.loop); rv != 0) {
    return fail(KavrelError::internal(fmt::format("libuv: {}", uv_strerror(rv))));
  }
  self.machine = std::make_unique<StateMachine>(
      storage, self.options.id,
      StateMachine::Hooks{[&self](std::uint64_t proposal, std::uint64_t index) {
        return self.own(proposal, index);
      }});
  const auto give_up = [&](KavrelError error) -> Result<std::shared_ptr<Node>> {
    uv_loop_close(&self.loop);
    return fail(std::move(error));
  };
  if (int rv = raft_uv_tcp_init(&self.transport, &self.loop); rv != 0) {
    return give_up(raft_error("The cluster's transport", rv));
  }
  if (int rv = raft_uv_init(&self.io, &self.loop, self.options.dir.c_str(), &self.transport);
      rv != 0) {
    return give_up(KavrelError::io_message(
        fmt::format("The replicated log in {}: {}", self.options.dir.string(), self.io.errmsg)));
  }
  if (int rv = raft_init(&self.raft, &self.io, self.machine->fsm(), self.options.id,
                         self.options.raft_address.c_str());
      rv != 0) {
    return give_up(raft_error("The cluster's member", rv));
  }
  self.raft.data = &self;
  self.machine->attach(&self.raft);
  raft_set_heartbeat_timeout(&self.raft, self.options.heartbeat_ms);
  raft_set_election_timeout(&self.raft, self.options.election_timeout_ms);
  raft_set_snapshot_threshold(&self.raft, kSnapshotThreshold);
  raft_set_snapshot_trailing(&self.raft, kSnapshotTrailing);
  raft_set_pre_vote(&self.raft, true);
  Result<> started;
  if (!self.options.members.empty()) {
    raft_configuration conf;
    raft_configuration_init(&conf);
    for (const auto& [id, address] : self.options.members) {
      if (int rv = raft_configuration_add(&conf, id, address.c_str(), RAFT_VOTER); rv != 0) {
        started = fail(raft_error(fmt::format("Member {} at {}", id, address), rv));
        break;
      }
    }
    if (started) {
      // A directory that holds a cluster's state already keeps it.
      if (int rv = raft_bootstrap(&self.raft, &conf); rv != 0 && rv != RAFT_CANTBOOTSTRAP) {
        started = fail(raft_error("Bootstrapping the cluster", rv));
      }
    }
    raft_configuration_close(&conf);
  }
  if (started) {
    if (int rv = raft_start(&self.raft); rv != 0) {
      started = fail(KavrelError::internal(
          fmt::format("Starting the cluster's member: {}", raft_errmsg(&self.raft))));
    }
  }
  uv_async_init(&self.loop, &self.wake,
                [](uv_async_t* handle) { static_cast<Loop*>(handle->data)->on_wake(); });
  self.wake.data = &self;
  uv_timer_init(&self.loop, &self.tick);
  self.tick.data = &self;
  if (!started) {
    // The library's I/O and handles are closed by running the loop once more.
    Loop::current_ = &self;
    self.close();
    uv_run(&self.loop, UV_RUN_DEFAULT);
    uv_loop_close(&self.loop);
    Loop::current_ = nullptr;
    return fail(std::move(started.error()));
  }
  uv_timer_start(
      &self.tick, [](uv_timer_t* handle) { static_cast<Loop*>(handle->data)->refresh(); }, 0,
      kTickMs);
  self.thread = std::thread([&self] {
    Loop::current_ = &self;
    uv_run(&self.loop, UV_RUN_DEFAULT);
    uv_loop_close(&self.loop);
  });
  log::info(kTarget, "Node {} is a member of the cluster at {}, its replicated log in {:?}",
            self.options.id, self.options.raft_address, self.options.dir.string());
  return std::shared_ptr<Node>(new Node(std::move(l)));
}

Node::~Node() {
  {
    std::scoped_lock lock(loop_->mu);
    loop_->stopping = true;
  }
  uv_async_send(&loop_->wake);
  if (loop_->thread.joinable()) loop_->thread.join();
}

std::optional<KavrelError> Node::refuse_writes() {
  if (loop_->writable.load(std::memory_order_acquire)) return std::nullopt;
  return loop_->not_leader();
}

std::optional<KavrelError> Node::refuse_reads() {
  Loop& l = *loop_;
  const auto serving = [&l] {
    return std::chrono::steady_clock::now().time_since_epoch().count() <
           l.reads_until.load(std::memory_order_acquire);
  };
  if (serving()) return std::nullopt;
  // A lease or a leader's word may be on its way (an election, a barrier): wait a little.
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(l.options.election_timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (serving()) return std::nullopt;
  }
  if (l.leading.load()) {
    return KavrelError::not_leader(
        "Not leader: this member could not confirm its lead with a majority of the cluster");
  }
  return l.not_leader();
}

Result<std::uint64_t> Node::replicate(Bytes records) {
  Proposal p;
  p.records = std::move(records);
  {
    std::scoped_lock lock(loop_->mu);
    if (loop_->stopping) return fail(KavrelError::not_leader("Not leader: the server is stopping"));
    loop_->queue.push_back(&p);
  }
  uv_async_send(&loop_->wake);
  std::unique_lock lock(p.mu);
  p.cv.wait(lock, [&] { return p.done; });
  return std::move(p.outcome);
}

Result<> Node::on_loop(std::function<int(Loop&, std::function<void(int)> done)> start) {
  auto outcome = std::make_shared<std::promise<int>>();
  auto answered = outcome->get_future();
  {
    std::scoped_lock lock(loop_->mu);
    if (loop_->stopping) return fail(KavrelError::not_leader("Not leader: the server is stopping"));
    loop_->tasks.emplace_back([this, start = std::move(start), outcome](bool stopping) {
      if (stopping) return outcome->set_value(RAFT_SHUTDOWN);
      auto done = [outcome](int status) { outcome->set_value(status); };
      if (const int rv = start(*loop_, done); rv != 0) outcome->set_value(rv);
    });
  }
  uv_async_send(&loop_->wake);
  const int status = answered.get();
  if (status == 0) return {};
  if (status == RAFT_NOTLEADER) return fail(loop_->not_leader());
  if (status == kNotTransferred) {
    return fail(KavrelError::invalid_argument(
        "Leadership was not transferred within an election time-out"));
  }
  return fail(KavrelError::invalid_argument(raft_strerror(status)));
}

namespace {

// A request to the raft library that outlives the call that made it: freed by its callback.
struct ChangeRequest {
  struct raft_change change {};
  struct raft_transfer transfer {};
  std::function<void(int)> done;
  std::uint64_t id = 0;
  struct raft* raft = nullptr;
};

}  // namespace

Result<> Node::add_member(std::uint64_t id, const std::string& raft_address) {
  return on_loop([id, raft_address](Loop& l, std::function<void(int)> done) {
    auto* req = new ChangeRequest{.done = std::move(done), .id = id, .raft = &l.raft};
    req->change.data = req;
    const int rv = raft_add(
        &l.raft, &req->change, id, raft_address.c_str(), [](struct raft_change* c, int status) {
          auto* r = static_cast<ChangeRequest*>(c->data);
          if (status == 0) {
            // A spare now: a voter once it has caught up.
            status = raft_assign(r->raft, &r->change, r->id, RAFT_VOTER,
                                 [](struct raft_change* c2, int s2) {
                                   auto* r2 = static_cast<ChangeRequest*>(c2->data);
                                   r2->done(s2);
                                   delete r2;
                                 });
            if (status == 0) return;
          }
          r->done(status);
          delete r;
        });
    if (rv != 0) delete req;
    return rv;
  });
}

Result<> Node::remove_member(std::uint64_t id) {
  return on_loop([id](Loop& l, std::function<void(int)> done) {
    auto* req = new ChangeRequest{.done = std::move(done)};
    req->change.data = req;
    const int rv = raft_remove(&l.raft, &req->change, id, [](struct raft_change* c, int status) {
      auto* r = static_cast<ChangeRequest*>(c->data);
      r->done(status);
      delete r;
    });
    if (rv != 0) delete req;
    return rv;
  });
}

Result<> Node::transfer_leadership(std::uint64_t to) {
  return on_loop([to](Loop& l, std::function<void(int)> done) {
    auto* req = new ChangeRequest{.done = std::move(done), .raft = &l.raft};
    req->transfer.data = req;
    // The member taken over may be elected at once, before this one's lease would run out.
    l.transferring = true;
    l.reads_until.store(0);
    const int rv = raft_transfer(&l.raft, &req->transfer, to, [](struct raft_transfer* t) {
      auto* r = static_cast<ChangeRequest*>(t->data);
      static_cast<Loop*>(r->raft->data)->transferring = false;
      raft_id leader = 0;
      const char* address = nullptr;
      raft_leader(r->raft, &leader, &address);
      const bool moved = leader != 0 && leader != r->raft->id;
      r->done(moved ? 0 : kNotTransferred);
      delete r;
    });
    if (rv != 0) {
      l.transferring = false;
      delete req;
    }
    return rv;
  });
}

Node::Status Node::status() const {
  std::scoped_lock lock(loop_->mu);
  return loop_->status;
}

}  // namespace kavrel::cluster
