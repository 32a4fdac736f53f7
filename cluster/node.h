// Node: this server as a member of a cluster. It runs the raft library on a thread of its own
// (a libuv loop with the library's disk I/O in `dir` and its TCP transport), with the
// StateMachine over the storage, and is the storage's Replication: the write road hands it a
// batch, it proposes the batch as one entry and answers once the entry is committed (durable on
// a majority) and applied here.
//
// A new leader first commits a Leader entry of its own (cluster/entry.h); only once that is
// applied, and with it everything committed before, does it take writes. Until then, and on
// every other member, writes are refused with "Not leader: node N at HOST:PORT" (the leader's
// client address, from its Leader entry), "Not leader: node N" when its address is not known
// yet, or "Not leader: no leader is known".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "storage/durable_storage.h"
#include "storage/replication.h"

namespace kavrel::cluster {

struct NodeOptions {
  std::uint64_t id = 0;
  std::string raft_address;  // HOST:PORT this member's peers reach it at
  // The members a new cluster starts with, raft addresses (this one among them); ignored when
  // `dir` holds a cluster's state already. Empty: this member waits to be added.
  std::vector<std::pair<std::uint64_t, std::string>> members;
  std::string client_address;  // where clients reach this member, told to the others
  std::filesystem::path dir;   // the replicated log's files (created when missing)
  unsigned heartbeat_ms = 100;
  unsigned election_timeout_ms = 500;
};

class Node : public Replication {
 public:
  // Starts the member: the raft library's I/O in dir, bootstrap when new, then its thread. The
  // storage outlives the node (it holds it as its replication: DurableStorage::replicate_through).
  static Result<std::shared_ptr<Node>> start(NodeOptions options, DurableStorage& storage);
  // Stops the thread; writes waiting are answered with an error first.
  ~Node() override;

  std::optional<KavrelError> refuse_writes() override;
  // Reads: the leader serves them while it holds its lease: an entry it proposed at t was
  // committed, so a majority heard from it at t or later and none of them will help elect
  // another leader before t plus an election time-out; the lease runs to t plus nine tenths of
  // it (none while a transfer is under way). Every committed entry of its own renews it, and a
  // barrier entry when it has written nothing for half of that. A follower serves its snapshot
  // for an election time-out after it last heard from its leader. Otherwise (a member cut off,
  // an election) reads wait up to an election time-out and are then refused "Not leader: ...".
  std::optional<KavrelError> refuse_reads() override;
  Result<std::uint64_t> replicate(Bytes records) override;

  // Changes of the members, asked of the leader; each answers once the change is committed (an
  // added member is a voter once it has caught up). "Not leader: ..." on another member.
  Result<> add_member(std::uint64_t id, const std::string& raft_address);
  Result<> remove_member(std::uint64_t id);
  // Hands the leadership to member `to` (0: the one the leader finds most up to date); answers
  // once another member leads, or with an error after an election time-out.
  Result<> transfer_leadership(std::uint64_t to);

  struct Member {
    std::uint64_t id = 0;
    std::string address;  // its raft address
    std::string role;     // "voter", "standby", "spare"
  };
  struct Status {
    std::uint64_t id = 0;
    std::string role;  // "leader", "follower", "candidate", "unavailable"
    std::uint64_t term = 0;
    std::uint64_t leader = 0;  // 0: none known
    std::string leader_address;
    std::uint64_t commit_index = 0;
    std::uint64_t applied_index = 0;
    bool writable = false;  // the leader, and its Leader entry applied
    // How old this member's view may be: 0 on a leader holding its lease; on another member the
    // milliseconds since it last heard from a leader (what it has applied was committed then).
    std::uint64_t staleness_ms = 0;
    std::vector<Member> members;
  };
  Status status() const;

  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

 private:
  struct Loop;
  explicit Node(std::unique_ptr<Loop> loop);
  // Runs start(loop, done) on the loop's thread and waits for done(status) (0: success; a
  // status of the raft library otherwise, RAFT_NOTLEADER included).
  Result<> on_loop(std::function<int(Loop&, std::function<void(int)> done)> start);
  std::unique_ptr<Loop> loop_;
};

}  // namespace kavrel::cluster
