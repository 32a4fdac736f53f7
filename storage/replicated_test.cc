// The cluster's write road with a replicated log the test holds: a batch is proposed while the
// one before it is still out, and validation counts the writes of batches not yet applied.
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "storage/replication.h"
#include "tests/support/database_fixture.h"

namespace kavrel {
namespace {

// Entries are applied, as this member's own, when the test releases them, in their order.
class HeldReplication final : public Replication {
 public:
  explicit HeldReplication(DurableStorage& storage) : storage_(storage) {}
  std::optional<KavrelError> refuse_writes() override { return std::nullopt; }
  std::optional<KavrelError> refuse_reads() override { return std::nullopt; }
  std::unique_ptr<Proposed> propose(Bytes records) override {
    std::scoped_lock lock(mu_);
    ++proposed_;
    cv_.notify_all();
    return std::make_unique<Entry>(*this, std::move(records), next_index_++);
  }
  void hold(bool on) {
    std::scoped_lock lock(mu_);
    held_ = on;
    cv_.notify_all();
  }
  void wait_proposed(int n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return proposed_ >= n; });
  }

 private:
  class Entry final : public Proposed {
   public:
    Entry(HeldReplication& r, Bytes records, std::uint64_t index)
        : r_(r), records_(std::move(records)), index_(index) {}
    Result<std::uint64_t> wait() override {
      std::unique_lock lock(r_.mu_);
      r_.cv_.wait(lock, [&] { return !r_.held_ && r_.applied_ + 1 == index_; });
      auto applied = r_.storage_.apply_replicated(records_, index_, true);
      EXPECT_TRUE(applied) << applied.error().message();
      ++r_.applied_;
      r_.cv_.notify_all();
      return index_;
    }

   private:
    HeldReplication& r_;
    Bytes records_;
    std::uint64_t index_;
  };

  DurableStorage& storage_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int proposed_ = 0;
  std::uint64_t next_index_ = 1;
  std::uint64_t applied_ = 0;
};

class ReplicatedTest : public testing::DatabaseFixture {};

TEST_F(ReplicatedTest, AReadOfAKeyABatchStillOutWritesFailsValidation) {
  auto db = open();
  ASSERT_TRUE(db);
  auto replication = std::make_shared<HeldReplication>(db->storage());
  db->storage().replicate_through(replication);
  put(*db, "k", "0");

  const std::uint64_t reader = begin(*db);  // reads k before the batch that writes it
  ASSERT_EQ(db->get(reader, "k").value_or(std::nullopt), std::optional<Bytes>("0"));
  replication->hold(true);
  std::thread writer([&] { put(*db, "k", "1"); });
  replication->wait_proposed(2);  // the write's batch is out, not applied
  // A blind write's batch goes out behind it meanwhile, and waits for it.
  std::thread behind([&] { put(*db, "other", "x"); });
  replication->wait_proposed(3);
  ASSERT_TRUE(db->write_key(reader, "j", Bytes("1")));
  // It read k, which the batch out writes: refused at once, not proposed behind it.
  auto commit = std::async(std::launch::async, [&] { return db->commit(reader); });
  const bool answered = commit.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  replication->hold(false);
  writer.join();
  behind.join();
  ASSERT_TRUE(answered) << "the commit waited for the batch out";
  auto refused = commit.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), KavrelError::Kind::Validation) << refused.error().message();
  EXPECT_EQ(get(*db, "k"), std::optional<Bytes>("1"));
  EXPECT_EQ(get(*db, "other"), std::optional<Bytes>("x"));
  EXPECT_EQ(get(*db, "j"), std::nullopt);
}

}  // namespace
}  // namespace kavrel
