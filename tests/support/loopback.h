// Small socket helpers for the loopback test servers (127.0.0.1 only).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orvod::test {

// A listening socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int listenLoopback(int backlog, int* port);
// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// Sends each write at once (TCP_NODELAY), as production servers do: a
// response whose head and body go out apart would otherwise wait for the
// peer's delayed ACK (some 40 ms) on every reused connection.
void sendAtOnce(int fd);
// Writes everything; false when the peer is gone.
bool writeAll(int fd, std::string_view data);
// Closes with a TCP reset instead of an orderly close.
void closeWithReset(int fd);
// A port on 127.0.0.1 that nothing listens on (refuses connections).
int closedPort();

}  // namespace orvod::test
