// One transaction of a batch of the write road, from its records to its visibility (shared by
// the single-node road in durable_storage.cc and the cluster's in replicated.cc).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.h"
#include "storage/durable_storage.h"
#include "storage/internal/mvcc/key_set.h"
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

}  // namespace kavrel
