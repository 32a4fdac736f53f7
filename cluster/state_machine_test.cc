// The state machine over real storages, driven by the raft library's own test fixture (a
// simulated network, disks and clock, deterministic): elections, a partitioned leader, lost and
// reordered messages, snapshot install and a membership change, with every member's state
// checked after each.
#include "cluster/state_machine.h"

extern "C" {
#include <raft/fixture.h>
}

#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cluster/entry.h"
#include "storage/internal/wal/txn_wal_entry.h"
#include "tests/support/temp_dir.h"

namespace kavrel::cluster {
namespace {

constexpr unsigned kWaitMs = 10'000;  // simulated time

// One transaction's records, as the write road makes them.
Bytes transaction(std::uint64_t txn_id,
                  const std::vector<std::pair<std::string, std::optional<std::string>>>& writes) {
  Bytes out;
  const auto add = [&](WalRecordType type, BytesView key = {}, BytesView value = {}) {
    append_record(out, static_cast<std::uint8_t>(type), txn_id, 1, key, value);
  };
  add(WalRecordType::Begin);
  for (const auto& [key, value] : writes) {
    if (value) {
      add(WalRecordType::Write, key, *value);
    } else {
      add(WalRecordType::Delete, key);
    }
  }
  add(WalRecordType::Commit);
  return out;
}

struct Member {
  testing::TempDir dir;
  std::shared_ptr<DurableStorage> storage;
  std::unique_ptr<StateMachine> machine;
};

class Cluster {
 public:
  explicit Cluster(unsigned n) {
    EXPECT_EQ(raft_fixture_initialize(&f_), 0);
    for (unsigned i = 0; i < n; ++i) grow();
    raft_configuration conf;
    EXPECT_EQ(raft_fixture_configuration(&f_, n, &conf), 0);
    EXPECT_EQ(raft_fixture_bootstrap(&f_, &conf), 0);
    raft_configuration_close(&conf);
    EXPECT_EQ(raft_fixture_start(&f_), 0);
    EXPECT_TRUE(raft_fixture_step_until_has_leader(&f_, kWaitMs));
  }
  ~Cluster() { raft_fixture_close(&f_); }
  Cluster(const Cluster&) = delete;
  Cluster& operator=(const Cluster&) = delete;

  // A new member, not yet in the configuration; its position.
  unsigned grow() {
    auto m = std::make_unique<Member>();
    auto storage = DurableStorage::open(m->dir.path(), {});
    EXPECT_TRUE(storage.has_value());
    m->storage = std::move(*storage);
    const auto id = static_cast<std::uint64_t>(members_.size() + 1);
    m->machine = std::make_unique<StateMachine>(*m->storage, id, StateMachine::Hooks{});
    EXPECT_EQ(raft_fixture_grow(&f_, m->machine->fsm()), 0);
    m->machine->attach(raft_fixture_get(&f_, static_cast<unsigned>(members_.size())));
    members_.push_back(std::move(m));
    return static_cast<unsigned>(members_.size() - 1);
  }

  raft_fixture* fixture() { return &f_; }
  struct raft* raft_of(unsigned i) {
    return raft_fixture_get(&f_, i);
  }
  unsigned size() const { return static_cast<unsigned>(members_.size()); }
  unsigned leader() { return raft_fixture_leader_index(&f_); }
  Member& member(unsigned i) { return *members_[i]; }

  // Proposes the records on member i; the index of the entry (0: refused).
  std::uint64_t propose(unsigned i, const Bytes& records) {
    auto* req = new struct raft_apply();
    requests_.emplace_back(req);
    // From a client of the fixture: node 0 is no member, so every member applies the entry as
    // another member's.
    const Bytes payload = encode_records(0, 1, records);
    raft_buffer buf{raft_malloc(payload.size()), payload.size()};
    std::memcpy(buf.base, payload.data(), payload.size());
    if (raft_apply(raft_of(i), req, &buf, 1, nullptr) != 0) {
      raft_free(buf.base);
      return 0;
    }
    return raft_last_index(raft_of(i));
  }
  // Proposes on the leader and waits until every live member has applied it.
  void commit(const Bytes& records) {
    const std::uint64_t index = propose(leader(), records);
    ASSERT_NE(index, 0u);
    ASSERT_TRUE(raft_fixture_step_until_applied(&f_, size(), index, kWaitMs));
  }

  // What member i holds: every live key with its value.
  std::map<std::string, std::string> state(unsigned i) {
    DurableStorage& s = *members_[i]->storage;
    const std::uint64_t read_point = s.hold_read_point();
    auto txn = s.begin_transaction();
    std::map<std::string, std::string> out;
    auto scanned = s.scan(*txn, "");
    EXPECT_TRUE(scanned.has_value());
    for (auto& [k, v] : *scanned) out.emplace(std::move(k), std::move(v));
    (void)s.abort(*txn);
    s.release_read_point(read_point);
    return out;
  }
  // Every member holds `expected`, at the same snapshot point.
  void expect_everywhere(const std::map<std::string, std::string>& expected) {
    const std::uint64_t point = member(0).storage->hold_read_point();
    member(0).storage->release_read_point(point);
    for (unsigned i = 0; i < size(); ++i) {
      EXPECT_EQ(state(i), expected) << "member " << i;
      const std::uint64_t p = member(i).storage->hold_read_point();
      member(i).storage->release_read_point(p);
      EXPECT_EQ(p, point) << "member " << i << " is at another commit timestamp";
    }
  }

 private:
  raft_fixture f_{};
  std::vector<std::unique_ptr<Member>> members_;
  std::vector<std::unique_ptr<struct raft_apply>> requests_;
};

TEST(StateMachine, CommittedWritesReachEveryMemberAtTheSameTimestamps) {
  Cluster c(3);
  c.commit(transaction(7, {{"a", "1"}, {"b", "2"}}));
  c.commit(transaction(8, {{"a", "3"}, {"b", std::nullopt}, {"c", ""}}));
  c.expect_everywhere({{"a", "3"}, {"c", ""}});
}

TEST(StateMachine, ANewLeaderAfterTheOldOneDiesKeepsEveryCommittedWrite) {
  Cluster c(3);
  c.commit(transaction(1, {{"k1", "v1"}}));
  const unsigned old = c.leader();
  raft_fixture_kill(c.fixture(), old);
  ASSERT_TRUE(raft_fixture_step_until_has_no_leader(c.fixture(), kWaitMs));
  ASSERT_TRUE(raft_fixture_step_until_has_leader(c.fixture(), kWaitMs));
  ASSERT_NE(c.leader(), old);
  const std::uint64_t index = c.propose(c.leader(), transaction(2, {{"k2", "v2"}}));
  ASSERT_NE(index, 0u);
  raft_fixture_revive(c.fixture(), old);
  ASSERT_TRUE(raft_fixture_step_until_applied(c.fixture(), c.size(), index, kWaitMs));
  c.expect_everywhere({{"k1", "v1"}, {"k2", "v2"}});
}

TEST(StateMachine, APartitionedLeadersWriteIsNeverAppliedAndTheMajorityGoesOn) {
  Cluster c(3);
  c.commit(transaction(1, {{"x", "before"}}));
  const unsigned old = c.leader();
  for (unsigned i = 0; i < c.size(); ++i) {
    if (i == old) continue;
    raft_fixture_disconnect(c.fixture(), old, i);
    raft_fixture_disconnect(c.fixture(), i, old);
  }
  // The minority side takes the proposal but cannot commit it.
  const std::uint64_t lost = c.propose(old, transaction(2, {{"x", "minority"}}));
  ASSERT_NE(lost, 0u);
  raft_fixture_step_until_elapsed(c.fixture(), 3000);
  EXPECT_EQ(c.state(old).at("x"), "before");
  unsigned majority = c.size();
  for (unsigned i = 0; i < c.size(); ++i) {
    if (i != old && raft_state(c.raft_of(i)) == RAFT_LEADER) majority = i;
  }
  ASSERT_NE(majority, c.size()) << "the majority elected no leader";
  const std::uint64_t index = c.propose(majority, transaction(3, {{"x", "majority"}}));
  ASSERT_NE(index, 0u);
  ASSERT_TRUE(raft_fixture_step_until_applied(c.fixture(), majority, index, kWaitMs));
  // Healed: the old leader's entry is replaced, and every member converges.
  for (unsigned i = 0; i < c.size(); ++i) {
    if (i == old) continue;
    raft_fixture_reconnect(c.fixture(), old, i);
    raft_fixture_reconnect(c.fixture(), i, old);
  }
  ASSERT_TRUE(raft_fixture_step_until_applied(c.fixture(), c.size(), index, kWaitMs));
  c.expect_everywhere({{"x", "majority"}});
}

TEST(StateMachine, LostAndReorderedMessagesChangeNothingCommitted) {
  Cluster c(5);
  std::map<std::string, std::string> expected;
  for (unsigned round = 0; round < 20; ++round) {
    // Different latencies reorder the members' messages; a saturated link drops them.
    for (unsigned i = 0; i < c.size(); ++i) {
      raft_fixture_set_network_latency(c.fixture(), i, 5 + (round * 7 + i * 13) % 40);
    }
    const unsigned a = round % c.size();
    const unsigned b = (round + 2) % c.size();
    raft_fixture_saturate(c.fixture(), a, b);
    const std::string key = "key" + std::to_string(round % 6);
    const std::string value = "v" + std::to_string(round);
    const std::uint64_t index = c.propose(c.leader(), transaction(round + 1, {{key, value}}));
    ASSERT_NE(index, 0u);
    expected[key] = value;
    raft_fixture_step_until_elapsed(c.fixture(), 200);
    raft_fixture_desaturate(c.fixture(), a, b);
    ASSERT_TRUE(raft_fixture_step_until_has_leader(c.fixture(), kWaitMs));
    if (!raft_fixture_step_until_applied(c.fixture(), c.size(), index, kWaitMs)) {
      // The leader changed before the entry committed: it may be lost. Write it again.
      c.commit(transaction(round + 100, {{key, value}}));
    }
  }
  const std::uint64_t last = c.propose(c.leader(), transaction(999, {{"end", "1"}}));
  expected["end"] = "1";
  ASSERT_TRUE(raft_fixture_step_until_applied(c.fixture(), c.size(), last, kWaitMs));
  c.expect_everywhere(expected);
}

TEST(StateMachine, ALaggingMemberIsBroughtUpToDateBySnapshot) {
  Cluster c(3);
  for (unsigned i = 0; i < c.size(); ++i) {
    raft_set_snapshot_threshold(c.raft_of(i), 4);
    raft_set_snapshot_trailing(c.raft_of(i), 1);
  }
  c.commit(transaction(1, {{"gone", "soon"}, {"stays", "1"}}));
  const unsigned lagging = (c.leader() + 1) % c.size();
  for (unsigned i = 0; i < c.size(); ++i) {
    if (i == lagging) continue;
    raft_fixture_disconnect(c.fixture(), lagging, i);
    raft_fixture_disconnect(c.fixture(), i, lagging);
  }
  std::map<std::string, std::string> expected{{"stays", "1"}};
  std::uint64_t index = 0;
  for (unsigned n = 0; n < 20; ++n) {
    const std::string key = "k" + std::to_string(n);
    index = c.propose(c.leader(), transaction(n + 2, {{key, std::to_string(n)}}));
    ASSERT_NE(index, 0u);
    expected[key] = std::to_string(n);
  }
  index = c.propose(c.leader(), transaction(50, {{"gone", std::nullopt}}));
  const unsigned leader = c.leader();
  ASSERT_TRUE(raft_fixture_step_until_applied(c.fixture(), leader, index, kWaitMs));
  for (unsigned i = 0; i < c.size(); ++i) {
    if (i == lagging) continue;
    raft_fixture_reconnect(c.fixture(), lagging, i);
    raft_fixture_reconnect(c.fixture(), i, lagging);
  }
  ASSERT_TRUE(raft_fixture_step_until_applied(c.fixture(), c.size(), index, kWaitMs));
  EXPECT_GT(raft_fixture_n_recv(c.fixture(), lagging, RAFT_IO_INSTALL_SNAPSHOT), 0u);
  c.expect_everywhere(expected);
}

TEST(StateMachine, AMemberAddedLaterCatchesUp) {
  Cluster c(3);
  c.commit(transaction(1, {{"a", "1"}}));
  const unsigned added = c.grow();
  ASSERT_EQ(raft_start(c.raft_of(added)), 0);
  struct raft_change change {};
  ASSERT_EQ(raft_add(c.raft_of(c.leader()), &change, added + 1, c.raft_of(added)->address, nullptr),
            0);
  raft_fixture_step_until_elapsed(c.fixture(), 1000);
  struct raft_change promote {};
  ASSERT_EQ(raft_assign(c.raft_of(c.leader()), &promote, added + 1, RAFT_VOTER, nullptr), 0);
  raft_fixture_step_until_elapsed(c.fixture(), 1000);
  c.commit(transaction(2, {{"b", "2"}}));
  c.expect_everywhere({{"a", "1"}, {"b", "2"}});
}

TEST(StateMachine, AMalformedEntryIsSkippedByEveryMember) {
  Cluster c(3);
  Bytes broken = transaction(1, {{"a", "1"}});
  broken.resize(broken.size() - 3);
  c.commit(broken);
  c.commit(transaction(2, {{"b", "2"}}));
  c.expect_everywhere({{"b", "2"}});
}

}  // namespace
}  // namespace kavrel::cluster
