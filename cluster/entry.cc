#include "cluster/entry.h"

namespace kavrel::cluster {
namespace {

constexpr char kRecords = 1;
constexpr char kLeader = 2;
constexpr std::size_t kHeader = 9;  // kind and node

Bytes header(char kind, std::uint64_t node, std::size_t rest) {
  Bytes out;
  out.reserve(kHeader + rest);
  out.push_back(kind);
  put_u64(out, node);
  return out;
}

}  // namespace

Bytes encode_records(std::uint64_t node, std::uint64_t proposal, BytesView records) {
  Bytes out = header(kRecords, node, 8 + records.size());
  put_u64(out, proposal);
  out.append(records);
  return out;
}

Bytes encode_leader(std::uint64_t node, std::string_view client_address) {
  Bytes out = header(kLeader, node, client_address.size());
  out.append(client_address);
  return out;
}

std::optional<std::variant<RecordsEntry, LeaderEntry>> decode_entry(BytesView payload) {
  if (payload.size() < kHeader) return std::nullopt;
  const std::uint64_t node = get_u64(payload.data() + 1);
  switch (payload[0]) {
    case kRecords:
      if (payload.size() < kHeader + 8) return std::nullopt;
      return RecordsEntry{node, get_u64(payload.data() + kHeader), payload.substr(kHeader + 8)};
    case kLeader: return LeaderEntry{node, std::string(payload.substr(kHeader))};
    default: return std::nullopt;
  }
}

}  // namespace kavrel::cluster
