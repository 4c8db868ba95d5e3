#include <windows.h>

#include "platform/platform.h"

PlatformFile openSharedWriteFile(const char* path) {
  HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return kNoFile;
  return reinterpret_cast<PlatformFile>(file);
}

int moveToFileEnd(PlatformFile file) {
  DWORD result = SetFilePointer(reinterpret_cast<HANDLE>(file), 0, nullptr, FILE_END);
  return result == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR ? 1 : 0;
}

int setFileEndHere(PlatformFile file) {
  return SetEndOfFile(reinterpret_cast<HANDLE>(file)) ? 0 : 1;
}

int writeFileBytes(PlatformFile file, const void* data, int length) {
  DWORD written = 0;
  if (length <= 0) return 0;
  BOOL ok = WriteFile(reinterpret_cast<HANDLE>(file), data, static_cast<DWORD>(length), &written,
                      nullptr);
  return ok && written == static_cast<DWORD>(length) ? 0 : 1;
}

void closeFile(PlatformFile file) {
  if (file != kNoFile) CloseHandle(reinterpret_cast<HANDLE>(file));
}
