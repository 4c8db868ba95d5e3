#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

PlatformFile openSharedWriteFile(const char* path) {
  int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return kNoFile;
  // Windows refuses a second writer while the file is open for writing; an
  // exclusive lock gives the same answer to a second copy of the program,
  // while readers (which take no lock) are never kept out.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return kNoFile;
  }
  return fd;
}

int moveToFileEnd(PlatformFile file) {
  return lseek(static_cast<int>(file), 0, SEEK_END) < 0 ? 1 : 0;
}

int setFileEndHere(PlatformFile file) {
  int fd = static_cast<int>(file);
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here < 0) return 1;
  return ftruncate(fd, here) == 0 ? 0 : 1;
}

int writeFileBytes(PlatformFile file, const void* data, int length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(static_cast<int>(file), p, static_cast<size_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    p += n;
    length -= static_cast<int>(n);
  }
  return 0;
}

void closeFile(PlatformFile file) {
  if (file != kNoFile) close(static_cast<int>(file));
}
