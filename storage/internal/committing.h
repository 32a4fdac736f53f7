// One transaction of a batch of the write road, from its records to its visibility (shared by
// the single-node road in durable_storage.cc and the cluster's in replicated.cc).
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/error.h"
#include "storage/durable_storage.h"
#include "storage/internal/mvcc/key_set.h"
#include "storage/internal/mvcc/mvcc_manager.h"
#include "storage/internal/wal/txn_wal.h"

namespace kavrel {

// One transaction of a batch, from its records to its visibility.
struct DurableStorage::Committing {
  std::uint64_t txn_id = 0;
  std::vector<SchemaDrop> drops;
  std::optional<WalPosition> records;  // where its records end in the log (none: it wrote none)
  KeySet write_set;
  std::uint64_t commit_ts = 0;  // once certified; published whatever happens next
  std::optional<KavrelError> error;
};

// A cluster's batch from its proposal to its answers (commit_batch's rest).
struct DurableStorage::ProposedBatch {
  std::vector<Committing> txns;
  std::vector<std::pair<WriteRequest*, std::size_t>> runs;  // the blind runs
  std::optional<std::uint64_t> blind;                       // the blind transaction
  std::unique_ptr<Replication::Proposed> entry;             // null: nothing proposed
  std::vector<std::size_t> members;                         // the txns in the entry, in order
  std::list<std::vector<SsiRecord>>::iterator writes;       // theirs, among in_flight_'s
};

struct DurableStorage::InFlightWrites {
  std::mutex mu;
  std::list<std::vector<SsiRecord>> batches;  // guarded by mu; oldest first
};

}  // namespace kavrel
