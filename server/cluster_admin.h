// CLUSTER requests (protocol/wire.h ClusterRequest) on a member of a cluster: its view of the
// cluster as JSON, and the changes of members an admin asks for.
#pragma once

#include "core/bytes.h"
#include "protocol/wire.h"
#include "storage/database.h"

namespace kavrel {

// The answer to one CLUSTER request: VALUE with the status JSON, OK once a change is committed,
// or ERROR ("Not a member of a cluster" when this server runs alone).
Message cluster_request(Database& db, BytesView payload);
// STATS' "cluster" member on a member of a cluster ("cluster":{...}), empty on a server run
// alone: its id, role, term, leader, commit and applied indexes, staleness_ms (see
// cluster::Node::Status) and read_point (the newest commit timestamp its reads see).
std::string cluster_stats(Database& db);

}  // namespace kavrel
