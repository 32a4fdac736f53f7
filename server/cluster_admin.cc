#include "server/cluster_admin.h"

#include <nlohmann/json.hpp>

#include "cluster/node.h"
#include "core/log.h"

namespace kavrel {
namespace {

constexpr const char* kTarget = "kavrel_server";

std::string status_json(const cluster::Node::Status& s) {
  nlohmann::ordered_json members = nlohmann::ordered_json::array();
  for (const auto& m : s.members) {
    members.push_back({{"id", m.id}, {"address", m.address}, {"role", m.role}});
  }
  return nlohmann::ordered_json{{"id", s.id},
                                {"role", s.role},
                                {"term", s.term},
                                {"leader", s.leader},
                                {"leader_address", s.leader_address},
                                {"commit_index", s.commit_index},
                                {"applied_index", s.applied_index},
                                {"writable", s.writable},
                                {"members", members}}
      .dump();
}

// This server as a member of a cluster, or null when it runs alone.
cluster::Node* node_of(Database& db) {
  return dynamic_cast<cluster::Node*>(db.storage().replication());
}

}  // namespace

std::string cluster_stats(Database& db) {
  cluster::Node* node = node_of(db);
  if (node == nullptr) return {};
  const cluster::Node::Status s = node->status();
  nlohmann::ordered_json j{{"id", s.id},
                           {"role", s.role},
                           {"term", s.term},
                           {"leader", s.leader},
                           {"commit_index", s.commit_index},
                           {"applied_index", s.applied_index},
                           {"staleness_ms", s.staleness_ms},
                           {"read_point", db.storage().read_point()}};
  return "\"cluster\":" + j.dump();
}

Message cluster_request(Database& db, BytesView payload) {
  const auto req = decode_cluster(payload);
  if (!req) return Message::error(IpcError::protocol("CLUSTER payload malformed").message());
  cluster::Node* node = node_of(db);
  if (node == nullptr) return Message::error("Not a member of a cluster");
  Result<> changed;
  switch (req->action) {
    case ClusterRequest::Status: return {response::VALUE, Bytes(status_json(node->status()))};
    case ClusterRequest::Add:
      if (req->id == 0 || req->address.empty()) {
        return Message::error("Invalid argument: a member needs an id above 0 and an address");
      }
      changed = node->add_member(req->id, req->address);
      break;
    case ClusterRequest::Remove: changed = node->remove_member(req->id); break;
    case ClusterRequest::TransferLeader: changed = node->transfer_leadership(req->id); break;
    default: return Message::error(IpcError::protocol("CLUSTER payload malformed").message());
  }
  if (!changed) return Message::error(changed.error().message());
  log::info(kTarget, "Cluster change done: {} of member {}",
            req->action == ClusterRequest::Add      ? "add"
            : req->action == ClusterRequest::Remove ? "remove"
                                                    : "leadership transfer",
            req->id);
  return {response::OK, {}};
}

}  // namespace kavrel
