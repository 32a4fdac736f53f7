// The payload of a command entry of the replicated log. Little-endian:
//
//   Records  u8 1, u64 node, u64 proposal, then log records back to back (storage/replication.h):
//            a batch of the write road, proposed by `node` as its `proposal`-th entry
//   Leader   u8 2, u64 node, then the address where clients reach it (the rest): the first entry
//            of each term, by which a new leader learns that it has applied everything committed
//            before it and the other members learn where to send clients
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
// nullopt: not an entry of either kind (too short, or another kind code).
std::optional<std::variant<RecordsEntry, LeaderEntry>> decode_entry(BytesView payload);

}  // namespace kavrel::cluster
