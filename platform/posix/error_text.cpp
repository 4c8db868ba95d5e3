#include <cstdio>
#include <cstring>

#include "platform/platform.h"

void describeError(char* error, const char* operation, const char* subject, int code) {
  if (error == nullptr) return;
  // The relay sets no locale, so the text is the C library's own English.
  const char* reason = std::strerror(code);
  if (subject != nullptr)
    std::snprintf(error, kErrorTextSize, "%s %s: %s", operation, subject, reason);
  else
    std::snprintf(error, kErrorTextSize, "%s: %s", operation, reason);
}
