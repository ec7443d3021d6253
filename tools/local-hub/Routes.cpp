#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tools/local-hub/Hub.h"

namespace localhub {

void handleConnection(Hub& hub, int fd) {
  // A client that stops reading cannot hold its thread for ever either.
  timeval sendTimeout{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendTimeout, sizeof sendTimeout);
  auto req = readRequest(fd, hub.options.headerTimeout);
  if (req) {
    sockaddr_in local{};
    socklen_t size = sizeof local;
    char text[INET_ADDRSTRLEN] = {0};
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
      req->local = text;
    Exchange x{hub, fd, *req};
    if (req->method != "GET" && req->method != "HEAD") {
      x.send(405, "text/plain", "");
    } else {
      // A path that does not decode has no parts, so it meets none of the routes below: 404.
      const std::vector<std::string> parts = pathParts(req->path).value_or(std::vector<std::string>{});
      if (parts.size() >= 5 && parts[0] == "api" && parts[1] == "models" && parts[4] == "tree") {
        auto faults = hub.faults.faultsFor(req->path);
        if (!x.answerFaults(faults)) serveTree(x, parts, faults);
      } else if (!parts.empty() && parts[0] == "_storage") {
        serveResolve(x, parts, true);
      } else if (parts.size() >= 4 && parts[2] == "resolve") {
        serveResolve(x, parts, false);
      } else {
        x.send(404, "application/json", "{\"error\":\"Not found\"}");
      }
    }
  }
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

}  // namespace localhub
