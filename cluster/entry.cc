#include "cluster/entry.h"

namespace kavrel::cluster {
namespace {

constexpr char kRecords = 1;
constexpr char kLeader = 2;
constexpr std::size_t kHeader = 9;  // kind and node
constexpr std::size_t kAlign = 8;

Bytes encode(char kind, std::uint64_t node, const std::uint64_t* proposal, BytesView body) {
  Bytes out;
  out.reserve(kHeader + 8 + 4 + body.size() + kAlign);
  out.push_back(kind);
  put_u64(out, node);
  if (proposal != nullptr) put_u64(out, *proposal);
  put_u32(out, static_cast<std::uint32_t>(body.size()));
  out.append(body);
  out.append((kAlign - out.size() % kAlign) % kAlign, '\0');
  return out;
}

// The body after a header of `fixed` bytes; nullopt when its length does not fit.
std::optional<BytesView> body(BytesView payload, std::size_t fixed) {
  if (payload.size() < fixed + 4) return std::nullopt;
  const std::uint32_t length = get_u32(payload.data() + fixed);
  if (payload.size() - fixed - 4 < length) return std::nullopt;
  return payload.substr(fixed + 4, length);
}

}  // namespace

Bytes encode_records(std::uint64_t node, std::uint64_t proposal, BytesView records) {
  return encode(kRecords, node, &proposal, records);
}

Bytes encode_leader(std::uint64_t node, std::string_view client_address) {
  return encode(kLeader, node, nullptr, client_address);
}

std::optional<std::variant<RecordsEntry, LeaderEntry>> decode_entry(BytesView payload) {
  if (payload.size() < kHeader) return std::nullopt;
  const std::uint64_t node = get_u64(payload.data() + 1);
  switch (payload[0]) {
    case kRecords: {
      const auto records = body(payload, kHeader + 8);
      if (!records) return std::nullopt;
      return RecordsEntry{node, get_u64(payload.data() + kHeader), *records};
    }
    case kLeader: {
      const auto address = body(payload, kHeader);
      if (!address) return std::nullopt;
      return LeaderEntry{node, std::string(*address)};
    }
    default: return std::nullopt;
  }
}

}  // namespace kavrel::cluster
