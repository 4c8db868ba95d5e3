// An LD_PRELOAD library for the bench alone: every socket the program accepts
// gets a send buffer of KESTRO_SEND_BUFFER bytes (as SO_SNDBUF is given them:
// Linux keeps twice that for data and its bookkeeping), and a larger size the
// program asks for itself is cut to it. So a relay on a machine with a large
// net.core.wmem_max is measured as it runs where that limit is small, such as
// Debian's default, where no socket's buffer grows past 2 x 212,992 bytes.
// Left alone, Linux grows the buffer of a socket it sizes itself up to
// tcp_wmem's maximum, and a capped point would then test nothing.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {

int cap() {
  static const int bytes = [] {
    const char* text = std::getenv("KESTRO_SEND_BUFFER");
    return text != nullptr ? std::atoi(text) : 0;
  }();
  return bytes;
}

using SetOption = int (*)(int, int, int, const void*, socklen_t);

SetOption realSetOption() {
  static SetOption real = reinterpret_cast<SetOption>(dlsym(RTLD_NEXT, "setsockopt"));
  return real;
}

void capAccepted(int fd) {
  int bytes = cap();
  if (fd >= 0 && bytes > 0) realSetOption()(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace

extern "C" {

int accept(int fd, sockaddr* address, socklen_t* length) {
  using Accept = int (*)(int, sockaddr*, socklen_t*);
  static Accept real = reinterpret_cast<Accept>(dlsym(RTLD_NEXT, "accept"));
  int accepted = real(fd, address, length);
  capAccepted(accepted);
  return accepted;
}

int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
  using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
  static Accept4 real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
  int accepted = real(fd, address, length, flags);
  capAccepted(accepted);
  return accepted;
}

int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
  int bytes = cap();
  if (level == SOL_SOCKET && name == SO_SNDBUF && bytes > 0 && value != nullptr &&
      length >= sizeof(int) && *static_cast<const int*>(value) > bytes)
    return realSetOption()(fd, level, name, &bytes, sizeof bytes);
  return realSetOption()(fd, level, name, value, length);
}

}  // extern "C"
