#pragma once
// Listening sockets and the accept loop: a thread per connection, at most maxConnections at once.
#include <string>
#include <vector>

#include "tools/local-hub/Hub.h"

namespace localhub {

class Server {
 public:
  // Listens on the bind address and every --also-bind address, on one port; a port of 0 is
  // replaced in hub.options by the one the system chose. Returns false after printing why not.
  bool listen(Hub& hub, const std::string& program);
  // Serves for ever.
  [[noreturn]] void serve(Hub& hub);

 private:
  bool listenOn(Hub& hub, const std::string& program, const std::string& address);
  std::vector<int> sockets_;
};

}  // namespace localhub
