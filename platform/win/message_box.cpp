#include <windows.h>

#include "platform/platform.h"

void showMessageBox(const char* text, const char* caption, MessageBoxIcon icon) {
  UINT type = MB_OK;
  if (icon == kBoxErrorIcon) type |= MB_ICONERROR;
  MessageBoxA(nullptr, text, caption, type);
}

// A tray program has no console to write to.
void writeConsoleLine(const char*) {}
