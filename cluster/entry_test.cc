#include "cluster/entry.h"

#include <gtest/gtest.h>

namespace kavrel::cluster {
namespace {

TEST(Entry, EveryKindReadsBackAndIsAMultipleOfEightBytes) {
  for (std::size_t n : {0, 1, 7, 8, 9, 100}) {
    const Bytes body(n, 'x');
    const Bytes records = encode_records(3, 42, body);
    EXPECT_EQ(records.size() % 8, 0u) << n;
    const auto r = decode_entry(records);
    ASSERT_TRUE(r.has_value()) << n;
    const auto& re = std::get<RecordsEntry>(*r);
    EXPECT_EQ(re.node, 3u);
    EXPECT_EQ(re.proposal, 42u);
    EXPECT_EQ(re.records, BytesView(body));

    const Bytes leader = encode_leader(5, body);
    EXPECT_EQ(leader.size() % 8, 0u) << n;
    const auto l = decode_entry(leader);
    ASSERT_TRUE(l.has_value()) << n;
    EXPECT_EQ(std::get<LeaderEntry>(*l).node, 5u);
    EXPECT_EQ(std::get<LeaderEntry>(*l).client_address, body);
  }
}

TEST(Entry, ACutOrUnknownEntryDoesNotRead) {
  const Bytes records = encode_records(1, 1, Bytes(20, 'r'));
  Bytes unknown = records;
  unknown[0] = 9;
  for (const Bytes& bad : {Bytes(), records.substr(0, 8), records.substr(0, 20),
                           records.substr(0, 40), encode_leader(1, "a:1").substr(0, 12), unknown}) {
    EXPECT_FALSE(decode_entry(bad).has_value()) << bad.size();
  }
}

}  // namespace
}  // namespace kavrel::cluster
