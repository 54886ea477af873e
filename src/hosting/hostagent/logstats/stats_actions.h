// Registers stats.domain, stats.summary and logs.tail.
#pragma once

namespace hostagent {

void registerStatsActions();

}  // namespace hostagent
