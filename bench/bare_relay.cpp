// bare_relay PRINTER_PORT: the least a relay does, for capture_relay_program.py to measure the
// first byte against. One thread and blocking calls: accept a client on a loopback port of its
// own (printed on standard output), connect to the printer at 127.0.0.1:PRINTER_PORT, copy until
// the client closes, then the next client. Nothing is kept, checked or recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

sockaddr_in loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

bool send_all(int fd, const char* bytes, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bare_relay PRINTER_PORT\n");
    return 2;
  }
  const sockaddr_in printer = loopback(static_cast<uint16_t>(std::atoi(argv[1])));
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in any = loopback(0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0 ||
      ::listen(listener, 64) != 0) {
    die("listen");
  }
  sockaddr_in bound{};
  socklen_t size = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &size) != 0) die("getsockname");
  std::printf("%u\n", ntohs(bound.sin_port));
  std::fflush(stdout);

  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) die("accept");
    const int destination = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (destination < 0) die("socket");
    if (::connect(destination, reinterpret_cast<const sockaddr*>(&printer), sizeof printer) == 0) {
      for (;;) {
        const ssize_t got = ::recv(client, buffer.data(), buffer.size(), 0);
        if (got <= 0 || !send_all(destination, buffer.data(), static_cast<size_t>(got))) break;
      }
    }
    ::close(destination);
    ::close(client);
  }
}
