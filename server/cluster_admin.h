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

}  // namespace kavrel
