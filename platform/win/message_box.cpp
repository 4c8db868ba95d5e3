#include <windows.h>

#include "platform/platform.h"

// The reason is for a console, which a tray program has not: the box shows
// its text alone.
void showMessageBox(const char* text, const char* caption, MessageBoxIcon icon, const char*) {
  UINT type = MB_OK;
  if (icon == kBoxErrorIcon) type |= MB_ICONERROR;
  MessageBoxA(nullptr, text, caption, type);
}

// A tray program has no console to write to.
void writeConsoleLine(const char*) {}
