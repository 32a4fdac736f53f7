// A cluster of three real servers on loopback under write load: the leader, or a follower every
// other round, is killed (SIGKILL) and started again. Every acknowledged write is found on every
// member once they converge, nothing unacknowledged appears (a write whose outcome a client could
// not learn may be either), and a new leader takes writes after each kill. KAVREL_CLUSTER_ROUNDS
// sets the rounds (default 3; `make cluster-test` runs more).
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "clients/cpp/kavrel_client.h"
#include "protocol/errors.h"
#include "tests/support/history_checker.h"
#include "tests/support/server_process.h"
#include "tests/support/temp_dir.h"

namespace kavrel::testing {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A TCP port on loopback that nothing listens on just now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class Cluster {
 public:
  explicit Cluster(const fs::path& root) : root_(root) {
    std::string list;
    for (int id = 1; id <= 3; ++id) {
      raft_.push_back("127.0.0.1:" + std::to_string(free_port()));
      list += (list.empty() ? "" : ",") + std::to_string(id) + "=" + raft_.back();
      sockets_.push_back(fs::absolute(root / ("s" + std::to_string(id))).string());
    }
    members_ = list;
    servers_.resize(3);
    for (int i = 0; i < 3; ++i) start(i);
  }

  void start(int i) {
    const std::string id = std::to_string(i + 1);
    servers_[i] = std::make_unique<ServerProcess>(
        std::vector<std::string>{"--db", (root_ / ("d" + id)).string(), "--socket", sockets_[i],
                                 "--cluster-node", id, "--raft-listen", raft_[i],
                                 "--cluster-members", members_},
        root_);
    ASSERT_TRUE(servers_[i]->wait_ready(sockets_[i])) << servers_[i]->stdout_text();
  }

  void kill(int i) {
    servers_[i]->signal(SIGKILL);
    servers_[i]->wait_exit();
  }
  // SIGSTOP or SIGCONT: a member cut off from the others (and from its clients) for a while.
  void signal(int i, int signo) { servers_[i]->signal(signo); }

  // The member that takes writes (probed with one), or -1 when none does within the time.
  int leader(std::chrono::seconds within = std::chrono::seconds(20)) {
    const auto until = Clock::now() + within;
    while (Clock::now() < until) {
      for (int i = 0; i < 3; ++i) {
        auto c = Client::connect(sockets_[i], std::chrono::seconds(5));
        if (c && c->put("probe", "x")) return i;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return -1;
  }

  ConnectOptions client_options() const {
    ConnectOptions o;
    o.socket = sockets_[0];
    o.members = sockets_;
    o.timeout = std::chrono::seconds(10);
    return o;
  }

  const std::string& socket(int i) const { return sockets_[i]; }

 private:
  fs::path root_;
  std::vector<std::string> raft_, sockets_;
  std::string members_;
  std::vector<std::unique_ptr<ServerProcess>> servers_;
};

// What the writers learnt of their writes; each key is written once.
struct History {
  std::mutex mu;
  std::map<std::string, std::string> acked;  // guarded by mu
  std::set<std::string> unknown;             // guarded by mu: may or may not be committed
  std::atomic<std::uint64_t> acks{0};
};

void write_load(const Cluster& cluster, int writer, History& h, const std::atomic<bool>& stop) {
  auto c = Client::connect(cluster.client_options());
  for (int n = 0; !stop.load(); ++n) {
    if (!c) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      c = Client::connect(cluster.client_options());
      continue;
    }
    const std::string key = "w/" + std::to_string(writer) + "/" + std::to_string(n);
    const std::string value = "v" + std::to_string(n);
    auto put = c->put(key, value);
    std::scoped_lock lock(h.mu);
    if (put) {
      h.acked[key] = value;
      h.acks.fetch_add(1);
      continue;
    }
    if (!(put.error().is_server_error() &&
          classify_error(put.error().text()) == ErrorClass::NotLeader)) {
      // The connection broke after the request went out, or the leader could not learn its
      // fate: unknown. A "Not leader" refusal was never run.
      h.unknown.insert(key);
    }
    // A connection that failed with a request out is not used again.
    if (!put.error().is_server_error()) c = std::unexpected(put.error());
  }
}

TEST(ClusterE2eTest, KillingMembersLosesNoAcknowledgedWrite) {
  const char* env = std::getenv("KAVREL_CLUSTER_ROUNDS");
  const int rounds = env != nullptr ? std::atoi(env) : 3;
  TempDir tmp;
  Cluster cluster(tmp.path());
  ASSERT_GE(cluster.leader(), 0);

  History h;
  std::atomic<bool> stop{false};
  std::vector<std::jthread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] { write_load(cluster, w, h, stop); });
  }
  // The writers stop before the test leaves, whichever way.
  struct Stop {
    std::atomic<bool>& stop;
    std::vector<std::jthread>& writers;
    ~Stop() {
      stop = true;
      writers.clear();
    }
  } stopper{stop, writers};
  std::chrono::milliseconds slowest{0};
  for (int r = 0; r < rounds; ++r) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const int leader = cluster.leader();
    ASSERT_GE(leader, 0) << "round " << r;
    // The leader in even rounds, a follower in odd ones.
    const int victim = r % 2 == 0 ? leader : (leader + 1) % 3;
    const std::uint64_t before = h.acks.load();
    const auto killed = Clock::now();
    cluster.kill(victim);
    // Writes go on (through a new leader when the leader went).
    while (h.acks.load() <= before + 1 && Clock::now() - killed < std::chrono::seconds(30)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_GT(h.acks.load(), before + 1)
        << "no write acknowledged after member " << victim + 1 << " was killed";
    if (victim == leader) {
      slowest = std::max(
          slowest, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - killed));
    }
    cluster.start(victim);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  writers.clear();
  std::cout << "rounds " << rounds << ", writes acknowledged " << h.acked.size()
            << ", outcome unknown " << h.unknown.size() << ", slowest failover of a leader "
            << slowest.count() << " ms\n";
  ASSERT_GT(h.acked.size(), 0U);

  // Every member converges to the acknowledged writes, and holds nothing unacknowledged.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("member " + std::to_string(i + 1));
    std::map<std::string, std::string> seen;
    const auto until = Clock::now() + std::chrono::seconds(30);
    bool complete = false;
    while (!complete && Clock::now() < until) {
      if (auto c = Client::connect(cluster.socket(i), std::chrono::seconds(5))) {
        if (auto listing = c->scan("w/")) {
          seen.clear();
          for (auto& [k, v] : *listing) seen[k] = v;
          complete = std::all_of(h.acked.begin(), h.acked.end(),
                                 [&](const auto& kv) { return seen.contains(kv.first); });
        }
      }
      if (!complete) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(complete) << "acknowledged writes missing";
    for (const auto& [key, value] : h.acked) {
      const auto it = seen.find(key);
      EXPECT_TRUE(it != seen.end() && it->second == value) << key;
    }
    for (const auto& [key, value] : seen) {
      EXPECT_TRUE(h.acked.contains(key) || h.unknown.contains(key)) << "resurrected " << key;
    }
  }
}

ErrorClass class_of(const ClientError& e) {
  return e.is_server_error() ? classify_error(e.text()) : ErrorClass::Other;
}

// Random transactions on the leader: their commits go through the replicated log, validated
// there; the history has no dependency cycle (no lost update, no write skew).
TEST(ClusterE2eTest, RandomHistoriesOnTheLeaderAreSerializable) {
  TempDir tmp;
  Cluster cluster(tmp.path());
  const int leader = cluster.leader();
  ASSERT_GE(leader, 0);
  constexpr int kWorkers = 4, kTxns = 100;
  const auto history = run_random_history(
      [&] {
        auto c = Client::connect(cluster.socket(leader), std::chrono::seconds(20));
        EXPECT_TRUE(c.has_value()) << c.error().message();
        return std::move(*c);
      },
      kWorkers, kTxns);
  EXPECT_GT(history.size(), static_cast<std::size_t>(kWorkers * kTxns / 4));
  EXPECT_EQ(find_anomaly(history), "");
}

TEST(ClusterE2eTest, AFollowerServesAClientsCommitOnceItAwaitsIt) {
  TempDir tmp;
  Cluster cluster(tmp.path());
  const int leader = cluster.leader();
  ASSERT_GE(leader, 0);
  auto c = Client::connect(cluster.socket(leader));
  ASSERT_TRUE(c.has_value());
  const int follower = (leader + 1) % 3;
  auto r = Client::connect(cluster.socket(follower));
  ASSERT_TRUE(r.has_value());
  std::uint64_t last = 0;
  for (int i = 0; i < 20; ++i) {
    auto txn = c->transaction();
    ASSERT_TRUE(txn.has_value());
    const std::string key = "ryw/" + std::to_string(i);
    ASSERT_TRUE(txn->put(key, "v" + std::to_string(i)));
    auto ts = txn->commit();
    ASSERT_TRUE(ts.has_value()) << ts.error().message();
    EXPECT_GT(*ts, last);  // from the replicated order
    last = *ts;
    ASSERT_TRUE(r->await_commit(*ts)) << i;
    EXPECT_EQ(r->get(key).value_or("?"), "v" + std::to_string(i));
  }
  auto far = r->await_commit(last + 1'000'000'000, std::chrono::milliseconds(100));
  ASSERT_FALSE(far.has_value());
  EXPECT_NE(far.error().text().find("Timed out"), std::string::npos) << far.error().text();
  auto stats = r->stats();
  ASSERT_TRUE(stats.has_value());
  EXPECT_NE(
      stats->find("\"cluster\":{\"id\":" + std::to_string(follower + 1) + ",\"role\":\"follower\""),
      std::string::npos)
      << *stats;
  EXPECT_NE(stats->find("\"staleness_ms\":"), std::string::npos) << *stats;
}

TEST(ClusterE2eTest, ALeaderCutOffFromTheOthersAcknowledgesNothingAndStopsReading) {
  TempDir tmp;
  Cluster cluster(tmp.path());
  const int leader = cluster.leader();
  ASSERT_GE(leader, 0);
  auto c = Client::connect(cluster.socket(leader));
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->put("before", "1"));
  ASSERT_EQ(c->get("before").value_or("?"), "1");
  const int others[] = {(leader + 1) % 3, (leader + 2) % 3};
  for (int i : others) cluster.signal(i, SIGSTOP);
  // The minority side: a write is never acknowledged (its fate unknown, or refused once the
  // leader stepped down), and reads stop within about an election time-out.
  auto cut = c->put("cut", "off");
  ASSERT_FALSE(cut.has_value());
  const ErrorClass cut_class = class_of(cut.error());
  EXPECT_TRUE(cut_class == ErrorClass::OutcomeUnknown || cut_class == ErrorClass::NotLeader)
      << cut.error().message();
  auto refused = c->put("refused", "x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(class_of(refused.error()), ErrorClass::NotLeader) << refused.error().message();
  auto read = c->get("before");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(class_of(read.error()), ErrorClass::NotLeader) << read.error().message();
  for (int i : others) cluster.signal(i, SIGCONT);

  // Healed: a leader takes writes again and every member converges; the refused write is
  // nowhere, the unknown one everywhere or nowhere.
  ASSERT_GE(cluster.leader(), 0);
  auto w = Client::connect(cluster.client_options());
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE(w->put("after", "2"));
  std::optional<std::string> cut_seen;
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE("member " + std::to_string(i + 1));
    const auto until = Clock::now() + std::chrono::seconds(20);
    ClientResult<Bytes> after;
    for (;;) {
      auto m = Client::connect(cluster.socket(i), std::chrono::seconds(5));
      if (m) after = m->get("after");
      if ((m && after && *after == "2") || Clock::now() > until) {
        ASSERT_TRUE(m.has_value());
        EXPECT_EQ(m->get("before").value_or("?"), "1");
        EXPECT_EQ(m->get("refused").value_or("?"), "");
        const std::string seen = m->get("cut").value_or("?");
        if (cut_seen) {
          EXPECT_EQ(seen, *cut_seen);
        }
        cut_seen = seen;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(after.value_or("?"), "2");
  }
}

}  // namespace
}  // namespace kavrel::testing
