// Whether a server a test started really holds its port. A test picks a
// free port, closes it and hands it to the server; until the server binds,
// a suite running beside it may take the same port, and the test's probe
// is then answered by the other suite's server.
#pragma once

#include <sys/types.h>

namespace testenv {

enum class PortKind { Tcp, Udp };

// True when process pid has a socket of that kind bound to port on
// loopback (or on every address): a TCP listener, a UDP socket.
bool HoldsPort(pid_t pid, int port, PortKind kind);

}  // namespace testenv
