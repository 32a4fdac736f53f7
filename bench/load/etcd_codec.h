// etcd's JSON gateway (HTTP/1.1, keep-alive) for kavrel-bench: a PUT is POST /v3/kv/put with
// {"key","value"} in base64, a GET is POST /v3/kv/range with {"key"} and "serializable" (the
// member asked answers from what it has applied, without a round to the leader), a PING is
// GET /health.
// Its answers come back as the Kavrel answers they stand for: a 200 to a put as OK, to a range
// as VALUE with the first value found (empty when none), to /health as PONG; any other status
// as ERROR with the body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/wire.h"

namespace kavrel::bench {

// The HTTP request of a Kavrel request, appended to out; false for one it has no form for.
bool append_etcd_request(std::string& out, const Message& request);

struct HttpParse {
  enum class Status : std::uint8_t { Incomplete, Malformed, Complete };
  Status status = Status::Incomplete;
  int code = 0;      // Complete: the status code
  std::string body;  // Complete: the body (Content-Length or chunked)
  std::size_t consumed = 0;
  std::string problem;  // Malformed: what
};
// One HTTP/1.1 response from the front of buf.
HttpParse parse_http_response(std::string_view buf);

// The Kavrel answer to request op that an HTTP response stands for (see above).
Message answer_of_etcd(std::uint8_t op, const HttpParse& response);

}  // namespace kavrel::bench
