/*
 * Opens the listening sockets and hands each accepted connection to a detached thread that runs
 * handleConnection. listen must succeed before serve, which polls the sockets it stored. A count
 * of active connections, shared by the accept loop and the handler threads, makes the loop pause
 * at the configured cap until a handler ends.
 */
#include "tools/local-hub/Server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace localhub {
namespace {

// Guards activeConnections; slotFreed is signalled after the count drops.
std::mutex slotMutex;
std::condition_variable slotFreed;
size_t activeConnections = 0;

// Counts a connection for as long as its handler runs.
struct ConnectionSlot {
  // Counts without waiting; the cap is applied in serve, before connections are accepted.
  ConnectionSlot() {
    std::lock_guard lock(slotMutex);
    ++activeConnections;
  }
  ~ConnectionSlot() {
    {
      std::lock_guard lock(slotMutex);
      --activeConnections;
    }
    // Notified after the lock is released, so the woken thread need not wait for it. One wake-up
    // is enough because the accept loop is the one waiter.
    slotFreed.notify_one();
  }
  // A copy would lower the count a second time when destroyed.
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;
};

}  // namespace

bool Server::listenOn(Hub& hub, const std::string& program, const std::string& address) {
  int server = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR lets a restarted server bind its port while old connections linger in TIME_WAIT.
  int one = 1;
  ::setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(hub.options.port));
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "%s: bad bind address %s\n", program.c_str(), address.c_str());
    return false;
  }
  if (::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(server, 64) != 0) {
    std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", program.c_str(), address.c_str(), hub.options.port,
                 std::strerror(errno));
    return false;
  }
  // The chosen port is written back so that the next address binds the same one, and main can
  // print it. The bind address therefore has to come first in listen.
  if (hub.options.port == 0) {
    socklen_t len = sizeof addr;
    ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
    hub.options.port = ntohs(addr.sin_port);
  }
  sockets_.push_back(server);
  return true;
}

bool Server::listen(Hub& hub, const std::string& program) {
  if (!listenOn(hub, program, hub.options.bindAddress)) return false;
  for (const auto& address : hub.options.alsoBind)
    if (!listenOn(hub, program, address)) return false;
  return true;
}

void Server::serve(Hub& hub) {
  std::vector<pollfd> waiting;
  for (int server : sockets_) waiting.push_back({server, POLLIN, 0});
  for (;;) {
    {
      // At the cap, connections wait in the listen backlog instead of taking a thread each.
      std::unique_lock lock(slotMutex);
      slotFreed.wait(lock, [&] { return activeConnections < hub.options.maxConnections; });
    }
    if (::poll(waiting.data(), waiting.size(), -1) < 0) {
      if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    for (auto& w : waiting) {
      if (!(w.revents & POLLIN)) continue;
      // SOCK_CLOEXEC keeps the connection from being inherited by a program this process might
      // start.
      int fd = ::accept4(w.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        // Out of descriptors or memory, the socket stays readable: without a pause the loop
        // would spin a core until a handler ends.
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      // Taken here, not in the new thread, so the next wait already counts this connection. The
      // lambda owns the slot and gives it up when the handler is done, or when the thread cannot
      // be started.
      auto slot = std::make_shared<ConnectionSlot>();
      try {
        // The thread keeps a reference to the hub, which must outlive it; serve never returns, so
        // a hub owned by its caller does.
        std::thread([&hub, fd, slot = std::move(slot)] { handleConnection(hub, fd); }).detach();
      } catch (const std::system_error&) {
        ::close(fd);  // no thread to spare: the client sees the connection close
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
}

}  // namespace localhub
