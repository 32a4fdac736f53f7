#include "bench/load/etcd_codec.h"

#include <charconv>

#include <fmt/format.h>

#include "protocol/scram.h"

namespace kavrel::bench {
namespace {

void append_post(std::string& out, std::string_view path, const std::string& json) {
  out += fmt::format(
      "POST {} HTTP/1.1\r\nHost: etcd\r\nContent-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n",
      path, json.size());
  out += json;
}

// The value of header name (lower case) in the header block, or npos-less empty view.
std::string_view header(std::string_view headers, std::string_view name) {
  std::size_t at = 0;
  while ((at = headers.find("\r\n", at)) != std::string_view::npos) {
    at += 2;
    const std::size_t colon = headers.find(':', at);
    const std::size_t end = headers.find("\r\n", at);
    if (colon == std::string_view::npos || (end != std::string_view::npos && colon > end)) {
      continue;
    }
    std::string field(headers.substr(at, colon - at));
    for (char& c : field) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (field == name) {
      std::string_view value = headers.substr(colon + 1, end - colon - 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return value;
    }
  }
  return {};
}

}  // namespace

bool append_etcd_request(std::string& out, const Message& request) {
  const BytesView p = request.payload;
  switch (request.opcode) {
    case opcode::PUT: {
      if (p.size() < 4) return false;
      const std::uint32_t key_len = get_u32(p.data());
      if (p.size() - 4 < key_len) return false;
      append_post(out, "/v3/kv/put",
                  fmt::format(R"({{"key":"{}","value":"{}"}})", scram::base64(p.substr(4, key_len)),
                              scram::base64(p.substr(4 + key_len))));
      return true;
    }
    case opcode::GET:
      // Served by the member asked, from what it has applied (as a Kavrel follower's read).
      append_post(out, "/v3/kv/range",
                  fmt::format(R"({{"key":"{}","serializable":true}})", scram::base64(p)));
      return true;
    case opcode::PING: out += "GET /health HTTP/1.1\r\nHost: etcd\r\n\r\n"; return true;
    default: return false;
  }
}

HttpParse parse_http_response(std::string_view buf) {
  HttpParse r;
  const std::size_t head_end = buf.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return r;
  const std::string_view head = buf.substr(0, head_end + 2);
  const auto malformed = [&r](std::string problem) {
    r.status = HttpParse::Status::Malformed;
    r.problem = std::move(problem);
    return r;
  };
  if (!head.starts_with("HTTP/1.1 ") || head.size() < 12) {
    return malformed("no HTTP/1.1 status line");
  }
  const auto [end, ec] = std::from_chars(head.data() + 9, head.data() + 12, r.code);
  if (ec != std::errc() || end != head.data() + 12) return malformed("bad status code");
  std::size_t at = head_end + 4;
  if (header(head, "transfer-encoding") == "chunked") {
    std::string body;
    for (;;) {
      const std::size_t line_end = buf.find("\r\n", at);
      if (line_end == std::string_view::npos) return r;
      std::size_t size = 0;
      const auto [e, c] = std::from_chars(buf.data() + at, buf.data() + line_end, size, 16);
      if (c != std::errc()) return malformed("bad chunk size");
      at = line_end + 2;
      if (buf.size() - at < size + 2) return r;
      body.append(buf.substr(at, size));
      at += size + 2;
      if (size == 0) break;
    }
    r.body = std::move(body);
  } else {
    const std::string_view length = header(head, "content-length");
    std::size_t size = 0;
    if (!length.empty()) {
      const auto [e, c] = std::from_chars(length.data(), length.data() + length.size(), size);
      if (c != std::errc()) return malformed("bad Content-Length");
    }
    if (buf.size() - at < size) return r;
    r.body = std::string(buf.substr(at, size));
    at += size;
  }
  r.consumed = at;
  r.status = HttpParse::Status::Complete;
  return r;
}

Message answer_of_etcd(std::uint8_t op, const HttpParse& response) {
  if (response.code != 200) {
    return Message::error(fmt::format("HTTP {}: {}", response.code, response.body));
  }
  switch (op) {
    case opcode::PUT: return Message{response::OK, {}};
    case opcode::PING: return Message{response::PONG, {}};
    default: break;
  }
  constexpr std::string_view kValue = R"("value":")";
  const std::size_t at = response.body.find(kValue);
  if (at == std::string::npos) return Message{response::VALUE, {}};
  const std::size_t start = at + kValue.size();
  const std::size_t end = response.body.find('"', start);
  auto value = scram::from_base64(std::string_view(response.body).substr(start, end - start));
  if (!value) return Message::error("a range answer whose value is not base64");
  return Message{response::VALUE, std::move(*value)};
}

}  // namespace kavrel::bench
