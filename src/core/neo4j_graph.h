// GraphDriver on the synchronous Neo4j client.
#pragma once

#include "src/config/neo4j_settings.h"
#include "src/core/graph.h"

namespace velmaris::core {

// A driver for the settings' address and basic authentication, with a connection time-out
// of 10 seconds and a maximum connection lifetime of 60 seconds; no call of it waits on the
// server later than 11 seconds after it was made. Opens nothing yet; fails only for an
// address the client cannot use.
DriverOrError create_neo4j_driver(const config::Neo4jSettings& settings);

}  // namespace velmaris::core
