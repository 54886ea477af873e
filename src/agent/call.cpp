/*
 * Sends one request to the agent's socket as a line of JSON, reads one line back and turns a
 * failed connection, a missing or undecodable reply, or one not marked OK into an error. The typed
 * templates in the header go through this one function.
 */
#include "agent/call.h"

#include <chrono>

#include "agent/protocol.h"
#include "agent/socket_io.h"
#include "base/identity.h"
#include "base/json_member.h"
#include "paths/paths.h"

namespace agent {

base::Error CallRaw(const std::string& action, const base::json::Raw* params, base::json::Raw* result) {
  auto fd = connectUnix(paths::Socket(), std::chrono::seconds(3));
  if (fd.err) {
    return base::Error(std::string("Agent nicht erreichbar – läuft der Dienst ") + base::ProgramName + "-agent?");
  }
  FdCloser closer(fd.value);
  // One deadline for writing and reading together: time spent on sending is taken from the wait
  // for the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(10);

  Request req;
  req.Action = action;
  if (params && !params->empty()) req.Params = *params;
  if (base::Error e = writeAll(fd.value, base::json::Marshal(req) + "\n", deadline)) return e;

  auto line = readLine(fd.value, deadline, 64 << 10);
  if (line.err) return base::Error("keine Antwort vom Agenten");
  Response reply;
  if (base::Error e = base::json::Unmarshal(line.value, reply)) return e;
  if (!reply.OK) return base::Error(reply.Error);
  // Without data, result is left untouched, which the typed callers recognise by their own Raw
  // still being empty.
  if (result && !reply.Data.empty()) {
    // Handed on as the agent wrote it: relays pass these bytes unchanged,
    // and decoding would have re-ordered the members.
    if (auto text = base::json::MemberText(line.value, "data")) {
      *result = base::json::Raw(std::string(*text));
    } else {
      *result = std::move(reply.Data);
    }
  }
  return {};
}

}  // namespace agent
