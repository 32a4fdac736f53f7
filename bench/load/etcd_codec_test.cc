#include "bench/load/etcd_codec.h"

#include <gtest/gtest.h>

namespace kavrel::bench {
namespace {

using Status = HttpParse::Status;

TEST(EtcdCodecTest, RequestsBecomeGatewayCalls) {
  std::string out;
  ASSERT_TRUE(append_etcd_request(out, Message{opcode::PUT, encode_put("k1", "v")}));
  EXPECT_EQ(out,
            "POST /v3/kv/put HTTP/1.1\r\nHost: etcd\r\nContent-Type: application/json\r\n"
            "Content-Length: 29\r\n\r\n{\"key\":\"azE=\",\"value\":\"dg==\"}");
  out.clear();
  ASSERT_TRUE(append_etcd_request(out, Message{opcode::GET, "k1"}));
  EXPECT_TRUE(out.starts_with("POST /v3/kv/range HTTP/1.1\r\n")) << out;
  EXPECT_TRUE(out.ends_with("\r\n\r\n{\"key\":\"azE=\",\"serializable\":true}")) << out;
  EXPECT_FALSE(append_etcd_request(out, Message{opcode::SCAN, "k"}));
}

TEST(EtcdCodecTest, ResponsesReadWholeOrWait) {
  const std::string range =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 39\r\n\r\n"
      "{\"kvs\":[{\"key\":\"azE=\",\"value\":\"dmFs\"}]}xx";
  const HttpParse whole = parse_http_response(range);
  ASSERT_EQ(whole.status, Status::Complete) << whole.problem;
  EXPECT_EQ(whole.code, 200);
  EXPECT_EQ(whole.consumed, range.size() - 2);
  EXPECT_EQ(answer_of_etcd(opcode::GET, whole), (Message{response::VALUE, "val"}));
  EXPECT_EQ(answer_of_etcd(opcode::PUT, whole), (Message{response::OK, {}}));
  for (std::size_t cut : {0UL, 10UL, 60UL, range.size() - 3}) {
    EXPECT_EQ(parse_http_response(std::string_view(range).substr(0, cut)).status,
              Status::Incomplete)
        << cut;
  }
  const HttpParse chunked = parse_http_response(
      "HTTP/1.1 503 Service Unavailable\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nno l\r\n"
      "6\r\neader!\r\n0\r\n\r\n");
  ASSERT_EQ(chunked.status, Status::Complete);
  EXPECT_EQ(answer_of_etcd(opcode::PUT, chunked), Message::error("HTTP 503: no leader!"));
  EXPECT_EQ(parse_http_response("HTTX/1.1 200 OK\r\n\r\n").status, Status::Malformed);
  const HttpParse none =
      parse_http_response("HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n{\"a\":1}");
  EXPECT_EQ(answer_of_etcd(opcode::GET, none), (Message{response::VALUE, {}}));
}

}  // namespace
}  // namespace kavrel::bench
