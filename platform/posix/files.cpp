#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>

#include "platform/platform.h"
#include "platform/posix/internal.h"
#include "platform/posix/posix.h"

std::string followLinks(const char* path) {
  std::string current = path;
  // As many steps as the system itself follows before it gives up on a loop.
  for (int step = 0; step < 40; ++step) {
    struct stat st {};
    if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
    char target[PATH_MAX];
    ssize_t length = readlink(current.c_str(), target, sizeof target - 1);
    if (length <= 0) return current;
    target[length] = '\0';
    if (target[0] == '/') {
      current = target;
    } else {
      size_t slash = current.rfind('/');
      current = (slash == std::string::npos ? std::string() : current.substr(0, slash + 1)) + target;
    }
  }
  return current;
}

FileIdentity identityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool sameIdentity(const FileIdentity& a, const FileIdentity& b) {
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.modified.tv_sec == b.modified.tv_sec && a.modified.tv_nsec == b.modified.tv_nsec &&
         a.changed.tv_sec == b.changed.tv_sec && a.changed.tv_nsec == b.changed.tv_nsec;
}

bool fileTakesWrites(const char* path, const struct stat& st) {
  // Windows refuses to write a file with the read-only attribute, whoever
  // asks; file sharing and WSL show that attribute as the owner's missing
  // write bit. Root passes every access() test, so the bit decides, and
  // access() still speaks for a user the permissions keep out.
  if ((st.st_mode & S_IWUSR) == 0 || access(path, W_OK) != 0) {
    errno = EACCES;
    return false;
  }
  return true;
}

namespace {

// The reason for a failed call, before close() can change errno.
PlatformFile failWith(char* error, const char* operation, const char* path, int fd) {
  describeError(error, operation, path, errno);
  if (fd >= 0) close(fd);
  return kNoFile;
}

}  // namespace

PlatformFile openSharedWriteFile(const char* path, char* error) {
  // Non-blocking: a FIFO nobody reads fails at once instead of holding the
  // relay in open(); /dev/null and a FIFO with a reader still open.
  int fd = open(path, O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return failWith(error, "open", path, -1);
  // Windows refuses a second writer while the file is open for writing; an
  // exclusive lock gives the same answer to a second copy of the program,
  // while readers (which take no lock) are never kept out.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return failWith(error, "lock", path, fd);
  return fd;
}

int moveToFileEnd(PlatformFile file) {
  return lseek(static_cast<int>(file), 0, SEEK_END) < 0 ? kErr : kOk;
}

int setFileEndHere(PlatformFile file, char* error) {
  int fd = static_cast<int>(file);
  off_t here = lseek(fd, 0, SEEK_CUR);
  if (here >= 0 && ftruncate(fd, here) == 0) return kOk;
  describeError(error, "truncate", nullptr, errno);
  return kErr;
}

long long filePosition(PlatformFile file) {
  off_t here = lseek(static_cast<int>(file), 0, SEEK_CUR);
  return here < 0 ? -1 : static_cast<long long>(here);
}

int writeFileBytes(PlatformFile file, const void* data, int length, char* error) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(static_cast<int>(file), p, static_cast<size_t>(length));
    if (n < 0) {
      if (errno == EINTR) continue;
      describeError(error, "write", nullptr, errno);
      return kErr;
    }
    p += n;
    length -= static_cast<int>(n);
  }
  return kOk;
}

void closeFile(PlatformFile file) {
  if (file != kNoFile) close(static_cast<int>(file));
}

PlatformFile openSharedReadFile(const char* path, char* error) {
  // Only a plain file is a table: a FIFO or a device (opened without
  // blocking, so a FIFO cannot hold us) is refused like a missing file.
  int fd = open(path, O_RDONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
  if (fd < 0) return failWith(error, "open", path, -1);
  struct stat st {};
  if (fstat(fd, &st) != 0) return failWith(error, "stat", path, fd);
  if (!S_ISREG(st.st_mode)) {
    // What Windows says of a folder or a device opened as a file.
    errno = S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    return failWith(error, "open", path, fd);
  }
  // Readers share; a writer (the log's exclusive lock) keeps them out, as
  // Windows keeps out a reader that will not share with the writer.
  if (flock(fd, LOCK_SH | LOCK_NB) != 0) return failWith(error, "lock", path, fd);
  return fd;
}

int readFileBytes(PlatformFile file, void* data, int size, char* error) {
  if (size <= 0) return 0;
  for (;;) {
    ssize_t n = read(static_cast<int>(file), data, static_cast<size_t>(size));
    if (n >= 0) return static_cast<int>(n);
    if (errno != EINTR) {
      describeError(error, "read", nullptr, errno);
      return -1;
    }
  }
}

int flushFile(PlatformFile file, char* error) {
  if (fsync(static_cast<int>(file)) == 0) return kOk;
  describeError(error, "fsync", nullptr, errno);
  return kErr;
}

PlatformFile createFileBeside(const char* path, char* besidePath, int besideSize, char* error) {
  // Beside the file a link points to: only there can it take the file's place.
  std::string target = followLinks(path);
  // "name~0" to "name~99": a name left behind by an earlier failure is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int length = std::snprintf(besidePath, static_cast<size_t>(besideSize), "%s~%d",
                               target.c_str(), attempt);
    if (length < 0 || length >= besideSize) {
      errno = ENAMETOOLONG;
      return failWith(error, "create beside", path, -1);
    }
    int fd = open(besidePath, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return fd;
    if (errno != EEXIST) return failWith(error, "create", besidePath, -1);
  }
  return failWith(error, "create beside", path, -1);
}

int moveFileOver(const char* from, const char* to, char* error) {
  // A link stays a link: the file it points to is the one replaced.
  std::string target = followLinks(to);
  struct stat old {};
  if (stat(target.c_str(), &old) == 0) {
    // Windows will not replace a read-only file; neither do we. The new file
    // keeps the permissions of the one it replaces.
    if (!fileTakesWrites(target.c_str(), old)) {
      describeError(error, "replace", target.c_str(), errno);
      return kErr;
    }
    chmod(from, old.st_mode & 07777);
  }
  if (rename(from, target.c_str()) == 0) return kOk;
  describeError(error, "rename", target.c_str(), errno);
  return kErr;
}

void removeFile(const char* path) { unlink(path); }

bool sameExistingFile(const char* pathA, const char* pathB) {
  struct stat a {}, b {};
  if (stat(pathA, &a) != 0 || stat(pathB, &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool readPlainFile(const char* path, std::string& out, off_t largest, struct stat* st) {
  if (path[0] == '\0') return false;
  // Without blocking, so that a FIFO put in the file's place cannot hold the
  // relay before fstat tells what it is.
  int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  if (fstat(fd, st) != 0 || !S_ISREG(st->st_mode) || st->st_size > largest) {
    close(fd);
    return false;
  }
  out.clear();
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(chunk, static_cast<size_t>(n));
    // A file that grows while it is read is cut off at the bound as well.
    if (out.size() > static_cast<size_t>(largest)) {
      close(fd);
      return false;
    }
  }
  close(fd);
  return true;
}
