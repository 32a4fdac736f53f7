// The payload of a command entry of the replicated log. Little-endian:
//
//   Records  u8 1, u64 node, u64 proposal, u32 length, then `length` bytes of log records back
//            to back (storage/replication.h): a batch of the write road, proposed by `node` as
//            its `proposal`-th entry
//   Leader   u8 2, u64 node, u32 length, then the address where clients reach it: the first
//            entry of each term, by which a new leader learns that it has applied everything
//            committed before it and the other members learn where to send clients
//
// then zero bytes up to a multiple of 8. The raft library's disk format pads each entry to 8
// bytes when it writes entries it proposed, but a follower writes the entries it received in
// one message back to back: an entry of another length would be read back shifted after a
// restart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "core/bytes.h"

namespace kavrel::cluster {

struct RecordsEntry {
  std::uint64_t node = 0;
  std::uint64_t proposal = 0;
  BytesView records;
};

struct LeaderEntry {
  std::uint64_t node = 0;
  std::string client_address;
};

Bytes encode_records(std::uint64_t node, std::uint64_t proposal, BytesView records);
Bytes encode_leader(std::uint64_t node, std::string_view client_address);
// nullopt: not an entry of either kind (too short, a length past its end, or another kind code).
std::optional<std::variant<RecordsEntry, LeaderEntry>> decode_entry(BytesView payload);

}  // namespace kavrel::cluster
