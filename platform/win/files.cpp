#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

int failWith(char* error, const char* operation, const char* path) {
  describeError(error, operation, path, static_cast<int>(GetLastError()));
  return kErr;
}

}  // namespace

PlatformFile openSharedWriteFile(const char* path, char* error) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failWith(error, "CreateFile", path);
    return kNoFile;
  }
  return reinterpret_cast<PlatformFile>(file);
}

int moveToFileEnd(PlatformFile file) {
  DWORD result = SetFilePointer(reinterpret_cast<HANDLE>(file), 0, nullptr, FILE_END);
  return result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR ? kErr : kOk;
}

int setFileEndHere(PlatformFile file, char* error) {
  return SetEndOfFile(reinterpret_cast<HANDLE>(file)) ? kOk
                                                      : failWith(error, "SetEndOfFile", nullptr);
}

long long filePosition(PlatformFile file) {
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file), zero, &here, FILE_CURRENT)) return -1;
  return static_cast<long long>(here.QuadPart);
}

int writeFileBytes(PlatformFile file, const void* data, int length, char* error) {
  DWORD written = 0;
  if (length <= 0) return kOk;
  BOOL ok = WriteFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(length), &written,
                      nullptr);
  if (ok && written == static_cast<DWORD>(length)) return kOk;
  // A short write without an error is a full disk.
  if (ok) SetLastError(ERROR_DISK_FULL);
  return failWith(error, "WriteFile", nullptr);
}

void closeFile(PlatformFile file) {
  if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

PlatformFile openSharedReadFile(const char* path, char* error) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    failWith(error, "CreateFile", path);
    return kNoFile;
  }
  return reinterpret_cast<PlatformFile>(file);
}

int readFileBytes(PlatformFile file, void* data, int size, char* error) {
  DWORD got = 0;
  if (size <= 0) return 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(size), &got, nullptr)) {
    failWith(error, "ReadFile", nullptr);
    return -1;
  }
  return static_cast<int>(got);
}

int flushFile(PlatformFile file, char* error) {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(file))
             ? kOk
             : failWith(error, "FlushFileBuffers", nullptr);
}

PlatformFile createFileBeside(const char* path, char* besidePath, int besideSize, char* error) {
  // "name~0" to "name~99": a name left behind by an earlier failure is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int length = std::snprintf(besidePath, static_cast<size_t>(besideSize), "%s~%d", path, attempt);
    if (length < 0 || length >= besideSize) {
      SetLastError(ERROR_FILENAME_EXCED_RANGE);
      failWith(error, "create beside", path);
      return kNoFile;
    }
    HANDLE file = CreateFileA(besidePath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<PlatformFile>(file);
    DWORD code = GetLastError();
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) {
      failWith(error, "CreateFile", besidePath);
      return kNoFile;
    }
  }
  failWith(error, "create beside", path);
  return kNoFile;
}

int moveFileOver(const char* from, const char* to, char* error) {
  if (MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return kOk;
  return failWith(error, "MoveFileEx", to);
}

void removeFile(const char* path) { DeleteFileA(path); }

namespace {

bool fileIdentity(const char* path, BY_HANDLE_FILE_INFORMATION& info) {
  HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = GetFileInformationByHandle(file, &info) != 0;
  CloseHandle(file);
  return ok;
}

}  // namespace

bool sameExistingFile(const char* pathA, const char* pathB) {
  BY_HANDLE_FILE_INFORMATION a, b;
  if (!fileIdentity(pathA, a) || !fileIdentity(pathB, b)) return false;
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}
