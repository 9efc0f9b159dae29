// Notices when the client of a request being served goes away, so that the
// work done for it (a join or leave that waits on the portal) ends early.
// The HTTP server does not hand out its sockets; the connection is found by
// its two loopback ports, which name it uniquely while the request runs.
#pragma once

#include <thread>

#include "common/context.h"
#include "common/net.h"

namespace tr::agent {

class peerWatch {
 public:
  // Cancels ctx once the peer at remotePort closes its connection to
  // localPort. Does nothing when the connection cannot be found.
  peerWatch(Context ctx, int localPort, int remotePort);
  ~peerWatch();  // stops watching; the connection must still be open
  peerWatch(const peerWatch&) = delete;
  peerWatch& operator=(const peerWatch&) = delete;

 private:
  void watch(int fd);
  Context ctx_;
  Waker stop_;
  std::thread thread_;
};

}  // namespace tr::agent
