#include <windows.h>

#include <cstdio>

#include "platform/platform.h"

PlatformFile openSharedWriteFile(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<PlatformFile>(file);
}

int moveToFileEnd(PlatformFile file) {
  DWORD result = SetFilePointer(reinterpret_cast<HANDLE>(file), 0, nullptr, FILE_END);
  return result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR ? kErr : kOk;
}

int setFileEndHere(PlatformFile file) {
  return SetEndOfFile(reinterpret_cast<HANDLE>(file)) ? kOk : kErr;
}

long long filePosition(PlatformFile file) {
  LARGE_INTEGER zero{}, here{};
  if (!SetFilePointerEx(reinterpret_cast<HANDLE>(file), zero, &here, FILE_CURRENT)) return -1;
  return static_cast<long long>(here.QuadPart);
}

int writeFileBytes(PlatformFile file, const void* data, int length) {
  DWORD written = 0;
  if (length <= 0) return kOk;
  BOOL ok = WriteFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(length), &written,
                      nullptr);
  return ok && written == static_cast<DWORD>(length) ? kOk : kErr;
}

void closeFile(PlatformFile file) {
  if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}

PlatformFile openSharedReadFile(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<PlatformFile>(file);
}

int readFileBytes(PlatformFile file, void* data, int size) {
  DWORD got = 0;
  if (size <= 0) return 0;
  if (!ReadFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(size), &got, nullptr))
    return -1;
  return static_cast<int>(got);
}

int flushFile(PlatformFile file) {
  return FlushFileBuffers(reinterpret_cast<HANDLE>(file)) ? kOk : kErr;
}

PlatformFile createFileBeside(const char* path, char* besidePath, int besideSize) {
  // "name~0" to "name~99": a name left behind by an earlier failure is skipped.
  for (int attempt = 0; attempt < 100; ++attempt) {
    int length = std::snprintf(besidePath, static_cast<size_t>(besideSize), "%s~%d", path, attempt);
    if (length < 0 || length >= besideSize) return kNoFile;
    HANDLE file = CreateFileA(besidePath, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) return reinterpret_cast<PlatformFile>(file);
    DWORD error = GetLastError();
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return kNoFile;
  }
  return kNoFile;
}

int moveFileOver(const char* from, const char* to) {
  return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) ? kOk : kErr;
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
