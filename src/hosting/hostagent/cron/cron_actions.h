// The agent's cron actions: cron.apply renders a site's whole list,
// cron.run starts one job at once as an agent job, cron.log hands out the
// tail of a job's output.
#pragma once

#include <cstddef>
#include <string>

namespace hostagent {

// The last n lines of a regular file (never through a link), read from at
// most its last 256 KiB; "" when it cannot be read.
std::string tail(const std::string& path, size_t n);
// The same for a file already open as fd (left open).
std::string tailOf(int fd, size_t n);

void registerCronActions();

}  // namespace hostagent
