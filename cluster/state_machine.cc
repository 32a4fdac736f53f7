#include "cluster/state_machine.h"

#include <cstring>
#include <utility>

#include "cluster/entry.h"
#include "core/log.h"

namespace kavrel::cluster {
namespace {

constexpr const char* kTarget = "kavrel_cluster";

StateMachine& self(raft_fsm* fsm) { return *static_cast<StateMachine*>(fsm->data); }

}  // namespace

StateMachine::StateMachine(DurableStorage& storage, std::uint64_t node, Hooks hooks)
    : storage_(storage), node_(node), hooks_(std::move(hooks)) {
  fsm_.version = 1;
  fsm_.data = this;
  fsm_.apply = &StateMachine::apply;
  fsm_.snapshot = &StateMachine::snapshot;
  fsm_.restore = &StateMachine::restore;
}

std::string StateMachine::client_address(std::uint64_t node) const {
  std::scoped_lock lock(mu_);
  auto it = clients_.find(node);
  return it == clients_.end() ? std::string() : it->second;
}

std::uint64_t StateMachine::applied() const {
  std::scoped_lock lock(mu_);
  return applied_;
}

int StateMachine::apply(raft_fsm* fsm, const raft_buffer* buf, void** result) {
  StateMachine& sm = self(fsm);
  *result = nullptr;
  // The library applies entries one at a time, in order, and counts this one as applied once
  // this returns.
  const std::uint64_t index = raft_last_applied(sm.raft_) + 1;
  const auto entry = decode_entry(BytesView(static_cast<const char*>(buf->base), buf->len));
  const auto* records = entry ? std::get_if<RecordsEntry>(&*entry) : nullptr;
  if (!entry) {
    log::error(kTarget, "Entry {} of the replicated log does not read; it is skipped", index);
  } else if (!records) {
    const auto& leader = std::get<LeaderEntry>(*entry);
    std::scoped_lock lock(sm.mu_);
    sm.clients_[leader.node] = leader.client_address;
  }
  // Every entry moves the storage's read point (an entry without records changes nothing else).
  const bool own = records != nullptr && records->node == sm.node_ && sm.hooks_.own &&
                   sm.hooks_.own(records->proposal, index);
  if (auto applied =
          sm.storage_.apply_replicated(records ? records->records : BytesView(), index, own);
      !applied) {
    // Every member reads the same bytes: none of them applies it.
    log::error(kTarget, "Entry {} of the replicated log is skipped: {}", index,
               applied.error().message());
  }
  {
    std::scoped_lock lock(sm.mu_);
    sm.applied_ = index;
  }
  return 0;
}

int StateMachine::snapshot(raft_fsm* fsm, raft_buffer* bufs[], unsigned* n_bufs) {
  // The index, the clients' addresses, then the storage's records.
  StateMachine& sm = self(fsm);
  Bytes out;
  {
    std::scoped_lock lock(sm.mu_);
    put_u64(out, sm.applied_);
    put_u32(out, static_cast<std::uint32_t>(sm.clients_.size()));
    for (const auto& [node, address] : sm.clients_) {
      put_u64(out, node);
      put_u32(out, static_cast<std::uint32_t>(address.size()));
      out.append(address);
    }
  }
  out.append(sm.storage_.replicated_state());
  auto* array = static_cast<raft_buffer*>(raft_malloc(sizeof(raft_buffer)));
  void* data = raft_malloc(out.size());
  if (array == nullptr || data == nullptr) {
    raft_free(array);
    raft_free(data);
    return RAFT_NOMEM;
  }
  std::memcpy(data, out.data(), out.size());
  array[0] = raft_buffer{data, out.size()};
  *bufs = array;
  *n_bufs = 1;
  return 0;
}

int StateMachine::restore(raft_fsm* fsm, raft_buffer* buf) {
  StateMachine& sm = self(fsm);
  const BytesView in(static_cast<const char*>(buf->base), buf->len);
  ByteReader r(in);
  std::uint64_t index = 0;
  std::uint32_t count = 0;
  std::map<std::uint64_t, std::string> clients;
  bool ok = r.read_u64(index) && r.read_u32(count);
  for (std::uint32_t i = 0; ok && i < count; ++i) {
    std::uint64_t node = 0;
    std::uint32_t len = 0;
    BytesView address;
    ok = r.read_u64(node) && r.read_u32(len) && r.read_bytes(len, address);
    if (ok) clients[node] = std::string(address);
  }
  int status = RAFT_MALFORMED;
  if (ok) {
    if (auto restored = sm.storage_.restore_replicated(r.rest(), index); restored) {
      std::scoped_lock lock(sm.mu_);
      sm.clients_ = std::move(clients);
      sm.applied_ = index;
      status = 0;
    } else {
      log::error(kTarget, "The snapshot at index {} does not restore: {}", index,
                 restored.error().message());
    }
  }
  raft_free(buf->base);
  return status;
}

}  // namespace kavrel::cluster
