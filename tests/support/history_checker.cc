#include "tests/support/history_checker.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <random>
#include <set>
#include <thread>
#include <utility>

namespace kavrel::testing {
namespace {

// Node 0 is the initial state (every key absent); transaction i is node i + 1.
using Graph = std::vector<std::set<std::size_t>>;

// The writers of each key in commit order, as node numbers, the initial state first.
std::map<std::string, std::vector<std::size_t>> version_orders(
    const std::vector<CommittedTxn>& history) {
  std::vector<std::size_t> by_ts(history.size());
  for (std::size_t i = 0; i < by_ts.size(); ++i) by_ts[i] = i;
  std::sort(by_ts.begin(), by_ts.end(), [&](std::size_t a, std::size_t b) {
    return history[a].commit_ts < history[b].commit_ts;
  });
  std::map<std::string, std::vector<std::size_t>> order;
  for (std::size_t i : by_ts) {
    for (const auto& [key, value] : history[i].writes) {
      auto& writers = order[key];
      if (writers.empty()) writers.push_back(0);
      writers.push_back(i + 1);
    }
  }
  return order;
}

std::string cycle_text(const std::vector<CommittedTxn>& history,
                       const std::vector<std::size_t>& path) {
  std::string text = "cycle:";
  for (std::size_t node : path)
    text += " " + (node == 0 ? std::string("init") : history[node - 1].name);
  return text;
}

}  // namespace

std::vector<CommittedTxn> run_random_history(const std::function<Client()>& connect, int workers,
                                             int txns) {
  constexpr int kKeys = 6;
  std::vector<std::vector<CommittedTxn>> per_worker(static_cast<std::size_t>(workers));
  auto work = [&](int w) {
    Client c = connect();
    std::mt19937 rng(static_cast<unsigned>(w) * 7919u + 1u);
    for (int n = 0; n < txns; ++n) {
      CommittedTxn rec;
      rec.name = "w" + std::to_string(w) + "t" + std::to_string(n);
      auto t = c.transaction();
      if (!t) continue;
      bool ok = true;
      const int ops = 1 + static_cast<int>(rng() % 4);
      for (int i = 0; i < ops && ok; ++i) {
        const std::string key = "h/" + std::to_string(rng() % kKeys);
        const unsigned what = rng() % 10;
        auto note_read = [&](const std::string& k, const std::string& v) {
          if (rec.writes.count(k) == 0 && rec.reads.count(k) == 0) {
            rec.reads[k] = v.empty() ? std::nullopt : std::optional<std::string>(v);
          }
        };
        if (what < 4) {
          auto v = t->get(key);
          ok = v.has_value();
          if (ok) note_read(key, *v);
        } else if (what < 6) {
          auto listing = t->scan("h/");
          ok = listing.has_value();
          if (!ok) break;
          std::map<std::string, std::string> seen(listing->begin(), listing->end());
          for (int k = 0; k < kKeys; ++k) {
            const std::string kk = "h/" + std::to_string(k);
            note_read(kk, seen.count(kk) ? seen[kk] : std::string());
          }
        } else {
          const std::string value = rec.name + "." + std::to_string(i);
          ok = t->put(key, value).has_value();
          rec.writes[key] = value;
        }
      }
      if (!ok) continue;  // aborted by a write conflict, or the read failed
      auto ts = t->commit();
      if (!ts) continue;
      rec.commit_ts = *ts;
      per_worker[static_cast<std::size_t>(w)].push_back(std::move(rec));
    }
  };
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) threads.emplace_back(work, w);
  for (auto& t : threads) t.join();
  std::vector<CommittedTxn> history;
  for (auto& v : per_worker) history.insert(history.end(), v.begin(), v.end());
  return history;
}

std::string find_anomaly(const std::vector<CommittedTxn>& history) {
  const auto order = version_orders(history);
  // Which node wrote each (key, value).
  std::map<std::pair<std::string, std::string>, std::size_t> writer_of;
  for (std::size_t i = 0; i < history.size(); ++i) {
    for (const auto& [key, value] : history[i].writes) writer_of[{key, value}] = i + 1;
  }
  Graph g(history.size() + 1);
  for (const auto& [key, writers] : order) {
    for (std::size_t j = 1; j < writers.size(); ++j) g[writers[j - 1]].insert(writers[j]);  // ww
  }
  for (std::size_t i = 0; i < history.size(); ++i) {
    const std::size_t reader = i + 1;
    for (const auto& [key, value] : history[i].reads) {
      std::size_t source = 0;  // an absent value is the initial state (no deletes are recorded)
      if (value) {
        auto it = writer_of.find({key, *value});
        if (it == writer_of.end()) {
          return history[i].name + " read " + key + "=" + *value +
                 ", which no committed write wrote";
        }
        source = it->second;
      }
      if (source != reader) g[source].insert(reader);  // wr
      auto w = order.find(key);
      if (w == order.end()) continue;
      auto pos = std::find(w->second.begin(), w->second.end(), source);
      if (pos == w->second.end()) continue;
      const auto next = std::next(pos);
      if (next == w->second.end()) continue;
      if (*next != reader) g[reader].insert(*next);  // rw: the write that replaced what it read
    }
  }
  // Depth-first search for a back edge.
  std::vector<int> state(g.size(), 0);  // 0 new, 1 on the path, 2 done
  std::vector<std::size_t> path;
  std::string found;
  std::function<bool(std::size_t)> visit = [&](std::size_t n) {
    state[n] = 1;
    path.push_back(n);
    for (std::size_t m : g[n]) {
      if (state[m] == 1) {
        auto from = std::find(path.begin(), path.end(), m);
        std::vector<std::size_t> cycle(from, path.end());
        cycle.push_back(m);
        found = cycle_text(history, cycle);
        return true;
      }
      if (state[m] == 0 && visit(m)) return true;
    }
    path.pop_back();
    state[n] = 2;
    return false;
  };
  for (std::size_t n = 0; n < g.size(); ++n) {
    if (state[n] == 0 && visit(n)) return found;
  }
  return {};
}

}  // namespace kavrel::testing
