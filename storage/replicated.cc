// The storage's side of a cluster: the write road's batch as one entry of the replicated log,
// the application of entries on every member, and the state as the replicated log's snapshot.
#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/cleanup.h"
#include "core/log.h"
#include "storage/durable_storage.h"
#include "storage/internal/committing.h"
#include "storage/internal/mvcc/memtable.h"
#include "storage/internal/mvcc/mvcc_manager.h"
#include "storage/internal/wal/txn_wal.h"
#include "storage/internal/wal/txn_wal_entry.h"

namespace kavrel {
namespace {

void append(Bytes& out, WalRecordType type, std::uint64_t txn_id, BytesView key = {},
            BytesView value = {}) {
  append_record(out, static_cast<std::uint8_t>(type), txn_id, ts_cache_now_us(), key, value);
}

// Calls fn(TxnWalEntryView) on each record of records, in order; Corruption when a record does
// not read (or records end inside one).
template <class F>
Result<> for_each_record(BytesView records, F&& fn) {
  while (!records.empty()) {
    if (records.size() < 4) return fail(KavrelError::corruption("Replicated entry cut short"));
    const std::uint32_t body_len = get_u32(records.data());
    if (records.size() - 4 < body_len) {
      return fail(KavrelError::corruption("Replicated entry cut short"));
    }
    auto record = TxnWalEntry::view_body(records.substr(4, body_len));
    if (!record) {
      return fail(
          KavrelError::corruption("Replicated entry does not read: " + record.error().message()));
    }
    if (auto r = fn(*record); !r) return r;
    records.remove_prefix(4 + body_len);
  }
  return {};
}

// One transaction of an entry: its writes, in order.
struct EntryTransaction {
  std::uint64_t txn_id = 0;
  std::vector<std::pair<BytesView, std::optional<BytesView>>> writes;
  std::vector<std::string> drops;
};

// An entry read whole before anything of it is applied: its transactions in the order of their
// Commit records, and its user records.
struct ParsedEntry {
  std::vector<EntryTransaction> transactions;
  std::vector<std::pair<std::string, std::optional<BytesView>>> users;
};

Result<ParsedEntry> parse_entry(BytesView records) {
  ParsedEntry entry;
  std::vector<EntryTransaction> open;
  const auto find_open = [&](std::uint64_t txn_id) {
    return std::find_if(open.begin(), open.end(),
                        [&](const EntryTransaction& t) { return t.txn_id == txn_id; });
  };
  auto read = for_each_record(records, [&](const TxnWalEntryView& e) -> Result<> {
    const auto type = static_cast<WalRecordType>(e.record_type);
    if (type == WalRecordType::User || type == WalRecordType::UserDrop) {
      entry.users.emplace_back(std::string(e.key),
                               type == WalRecordType::User ? std::optional(e.value) : std::nullopt);
      return {};
    }
    if (type == WalRecordType::Begin) {
      if (find_open(e.txn_id) != open.end()) {
        return fail(KavrelError::corruption("Replicated entry begins a transaction twice"));
      }
      open.push_back(EntryTransaction{.txn_id = e.txn_id});
      return {};
    }
    const auto it = find_open(e.txn_id);
    if (it == open.end()) {
      return fail(KavrelError::corruption("Replicated entry writes outside a transaction"));
    }
    switch (type) {
      case WalRecordType::Write: it->writes.emplace_back(e.key, e.value); break;
      case WalRecordType::Delete: it->writes.emplace_back(e.key, std::nullopt); break;
      case WalRecordType::SchemaDrop: it->drops.emplace_back(e.key); break;
      case WalRecordType::Commit:
        entry.transactions.push_back(std::move(*it));
        open.erase(it);
        break;
      default: return fail(KavrelError::corruption("Replicated entry holds an unexpected record"));
    }
    return {};
  });
  if (!read) return fail(std::move(read.error()));
  if (!open.empty()) {
    return fail(KavrelError::corruption("Replicated entry leaves a transaction open"));
  }
  if (entry.transactions.size() >= kTransactionsPerEntry) {
    return fail(KavrelError::corruption("Replicated entry holds too many transactions"));
  }
  return entry;
}

}  // namespace

void DurableStorage::replicate_through(std::shared_ptr<Replication> replication) {
  replication_ = std::move(replication);
}

void DurableStorage::replicate_batch(std::span<Committing> txns) {
  // Validated now against what is committed and against the members of this batch before it;
  // the entry carries those that pass, and its application commits them in that order. No
  // other batch is validated or applied as this member's own meanwhile: the writers queue
  // commits one batch at a time.
  Bytes entry;
  std::vector<Committing*> proposed;
  std::vector<SsiRecord> before;  // the writes of the proposed ones
  for (Committing& t : txns) {
    const auto refuse = [&](KavrelError error) {
      ignore_error(abort(t.txn_id), "the refusal is what is reported");
      t.error = std::move(error);
    };
    t.drops = take_schema_drops(t.txn_id);
    if (!t.drops.empty() && !schemas_current(t.drops)) {
      refuse(validation_failed());
      continue;
    }
    auto buffer = take_buffer(t.txn_id);
    auto txn = manager_->remove_active(t.txn_id);
    if (!txn) {
      refuse(validation_failed());
      continue;
    }
    const bool valid = manager_->validate_ssi(*txn) &&
                       std::none_of(before.begin(), before.end(), [&](const SsiRecord& r) {
                         return MvccManager::reads_any(*txn, r);
                       });
    manager_->track_active_end(txn->snapshot_ts);
    if (!valid) {
      memtable_->sweep_uncommitted(t.txn_id);
      t.error = validation_failed();
      continue;
    }
    if (!buffer) {
      // Read only: nothing to replicate. Its timestamp is that of the newest commit it saw (its
      // snapshot sees those below it), already visible: it need not wait for another entry.
      t.commit_ts = txn->snapshot_ts > 0 ? txn->snapshot_ts - 1 : 0;
      continue;
    }
    entry.insert(entry.end(), buffer->buf.begin(), buffer->buf.end());
    append(entry, WalRecordType::Commit, t.txn_id);
    before.push_back(SsiRecord{0, std::move(txn->write_filter), std::move(txn->write_set)});
    proposed.push_back(&t);
  }
  if (proposed.empty()) return;
  auto index = replication_->replicate(std::move(entry));
  for (std::size_t i = 0; i < proposed.size(); ++i) {
    Committing& t = *proposed[i];
    if (index) {
      t.commit_ts = replicated_commit_ts(*index, i);
    } else {
      // Not applied as this member's: its pending versions go (an entry applied later as
      // another member's takes them over if they are still here).
      memtable_->sweep_uncommitted(t.txn_id);
      t.error = index.error();
    }
  }
}

Result<> DurableStorage::replicate_user(const TxnWalEntry& record) {
  if (auto refusal = replication_->refuse_writes()) return fail(std::move(*refusal));
  auto index = replication_->replicate(TxnWalEntry::to_bytes(record));
  if (!index) return fail(std::move(index.error()));
  return {};
}

Result<std::size_t> DurableStorage::apply_replicated(BytesView records, std::uint64_t index,
                                                     bool own) {
  auto entry = parse_entry(records);
  if (!entry) return fail(std::move(entry.error()));
  const std::uint64_t horizon = manager_->min_active_snapshot();
  std::uint64_t position = 0;
  for (const EntryTransaction& t : entry->transactions) {
    // Another member's transaction gets an id of this member's, which no transaction here uses.
    const std::uint64_t owner =
        own ? t.txn_id : next_txn_id_.fetch_add(1, std::memory_order_relaxed);
    SsiRecord record;
    for (const auto& [key, value] : t.writes) {
      (void)memtable_->write_over(key, value, owner, own);
      record.write_set.emplace(key);
      record.write_filter.insert(key);
    }
    const std::uint64_t commit_ts = replicated_commit_ts(index, position++);
    manager_->commit_at(owner, commit_ts, record);
    memtable_->commit(owner, commit_ts, record.write_set, horizon);
    if (!t.drops.empty()) {
      std::vector<SchemaDrop> drops;
      for (const std::string& table : t.drops) drops.push_back(SchemaDrop{table, 0});
      forget_schemas(drops);
    }
    manager_->publish(commit_ts);
  }
  for (auto& [name, encoded] : entry->users) replay_user(std::move(name), encoded);
  // Every member that applied this entry reads from the same point.
  manager_->advance_to(replicated_commit_ts(index + 1, 0));
  return entry->transactions.size();
}

Bytes DurableStorage::replicated_state() {
  Bytes out;
  const CatalogCopy catalog = copy_catalog();
  for (const auto& [name, schema] : catalog.schemas) {
    append(out, WalRecordType::Schema, 0, name, schema);
  }
  for (const auto& [name, user] : catalog.users) append(out, WalRecordType::User, 0, name, user);
  const std::uint64_t read_point = hold_read_point();
  Cleanup release([&] { release_read_point(read_point); });
  for (const auto& [key, value] : memtable_->scan_prefix({}, 0, read_point)) {
    append(out, WalRecordType::Write, 0, key, value);
  }
  return out;
}

Result<> DurableStorage::restore_replicated(BytesView records, std::uint64_t index) {
  // One transaction of the snapshot's keys and the deletions of every other key, committed at
  // the last timestamp the entry at index could have given.
  std::vector<std::pair<BytesView, BytesView>> keys;
  std::map<std::string, Bytes, std::less<>> schemas;
  std::vector<std::pair<std::string, BytesView>> users;
  auto read = for_each_record(records, [&](const TxnWalEntryView& e) -> Result<> {
    switch (static_cast<WalRecordType>(e.record_type)) {
      case WalRecordType::Write: keys.emplace_back(e.key, e.value); break;
      case WalRecordType::Schema: schemas.emplace(std::string(e.key), Bytes(e.value)); break;
      case WalRecordType::User: users.emplace_back(std::string(e.key), e.value); break;
      default:
        return fail(KavrelError::corruption("Replicated snapshot holds an unexpected record"));
    }
    return {};
  });
  if (!read) return read;
  std::set<BytesView> kept;
  for (const auto& [key, value] : keys) kept.insert(key);
  const std::uint64_t owner = next_txn_id_.fetch_add(1, std::memory_order_relaxed);
  SsiRecord record;
  const auto write = [&](BytesView key, std::optional<BytesView> value) {
    (void)memtable_->write_over(key, value, owner, false);
    record.write_set.emplace(key);
    record.write_filter.insert(key);
  };
  {
    const std::uint64_t read_point = hold_read_point();
    Cleanup release([&] { release_read_point(read_point); });
    for (const auto& [key, value] : memtable_->scan_prefix({}, 0, read_point)) {
      if (!kept.contains(key)) write(key, std::nullopt);
    }
  }
  for (const auto& [key, value] : keys) write(key, value);
  const std::uint64_t commit_ts = replicated_commit_ts(index, kTransactionsPerEntry - 1);
  manager_->commit_at(owner, commit_ts, record);
  memtable_->commit(owner, commit_ts, record.write_set, manager_->min_active_snapshot());
  {
    std::scoped_lock lock(catalog_mu_);
    schemas_.clear();
    for (auto& [name, encoded] : schemas) add_schema(name, std::move(encoded));
    users_.clear();
  }
  for (auto& [name, encoded] : users) replay_user(std::move(name), encoded);
  manager_->publish(commit_ts);
  return {};
}

std::uint64_t DurableStorage::read_point() const {
  const std::uint64_t base = manager_->snapshot_base();
  return base == 0 ? 0 : base - 1;
}

Result<> DurableStorage::await_commit(std::uint64_t commit_ts, std::chrono::milliseconds timeout) {
  if (manager_->wait_visible_for(commit_ts, timeout)) return {};
  return fail(KavrelError::io_message(fmt::format(
      "Timed out: commit timestamp {} is not applied here after {} ms (reads here are at {})",
      commit_ts, timeout.count(), manager_->snapshot_base())));
}

}  // namespace kavrel
