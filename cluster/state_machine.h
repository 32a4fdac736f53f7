// StateMachine: the raft library's finite state machine over one member's storage. It applies
// committed entries in the log's order (DurableStorage::apply_replicated), takes the snapshot the
// library asks for (the storage's state as records) and restores one (a lagging or new member's
// install). Every call comes from the raft instance's thread.
#pragma once

#include "cluster/raft_library.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/durable_storage.h"

namespace kavrel::cluster {

class StateMachine {
 public:
  // own(proposal, index): whether the entry this member proposed as `proposal`, found at index,
  // is still waited for as its own (its transactions' pending versions are here); called for
  // entries of this member's id only. None: every entry is applied as another member's.
  struct Hooks {
    std::function<bool(std::uint64_t proposal, std::uint64_t index)> own;
  };
  // storage outlives the state machine.
  StateMachine(DurableStorage& storage, std::uint64_t node, Hooks hooks);
  StateMachine(const StateMachine&) = delete;
  StateMachine& operator=(const StateMachine&) = delete;

  // What raft_init takes; attach() the raft instance before it starts.
  raft_fsm* fsm() { return &fsm_; }
  void attach(raft* r) { raft_ = r; }

  // The address where clients reach a member, as its Leader entries told it; "" when unknown.
  std::string client_address(std::uint64_t node) const;
  // The index of the last entry applied (0 before any).
  std::uint64_t applied() const;

 private:
  static int apply(raft_fsm* fsm, const raft_buffer* buf, void** result);
  static int snapshot(raft_fsm* fsm, raft_buffer* bufs[], unsigned* n_bufs);
  static int restore(raft_fsm* fsm, raft_buffer* buf);

  DurableStorage& storage_;
  std::uint64_t node_;
  Hooks hooks_;
  raft_fsm fsm_{};
  raft* raft_ = nullptr;
  mutable std::mutex mu_;
  std::map<std::uint64_t, std::string> clients_;  // guarded by mu_
  std::uint64_t applied_ = 0;                     // guarded by mu_
};

}  // namespace kavrel::cluster
