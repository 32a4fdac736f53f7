// Replication: what the write road needs of a replicated log, in a cluster. A storage that has
// one (DurableStorage::replicate_through) writes nothing to its own log: every batch of the
// write road becomes one entry of the replicated log, which every member applies in the log's
// order (DurableStorage::apply_replicated), and commit timestamps come from that order.
//
// An entry's payload is log records back to back, exactly as the log holds them: for each
// transaction its Begin record, its writes (and table drops) and its Commit record; or one
// User or UserDrop record alone.
#pragma once

#include <cstdint>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"

namespace kavrel {

class Replication {
 public:
  virtual ~Replication() = default;

  // Why this member takes no write now ("Not leader: ..."), or nullopt when it does.
  virtual std::optional<KavrelError> refuse_writes() = 0;
  // Why this member serves no read now, or nullopt when it does: a follower serves its snapshot
  // (as new as what it has applied); a leader only what is sure to include every write
  // acknowledged anywhere (it holds its lease), and otherwise, having waited a little for it,
  // answers "Not leader: ...".
  virtual std::optional<KavrelError> refuse_reads() = 0;
  // Makes records an entry of the replicated log and returns its index once the entry is
  // committed and this member has applied it as its own (apply_replicated with own = true).
  // An error says why not: an entry that was never accepted, or one whose fate is unknown (it
  // may still be committed later, and is then applied as any other member's).
  virtual Result<std::uint64_t> replicate(Bytes records) = 0;

 protected:
  Replication() = default;
  Replication(const Replication&) = default;
  Replication& operator=(const Replication&) = default;
};

// The commit timestamp of the position-th transaction (from 0) of the entry at index: the
// replicated order, the same on every member, increasing across restarts and leader changes.
inline constexpr std::uint64_t kTransactionsPerEntry = 4096;
inline constexpr std::uint64_t replicated_commit_ts(std::uint64_t index, std::uint64_t position) {
  return index * kTransactionsPerEntry + position;
}

}  // namespace kavrel
