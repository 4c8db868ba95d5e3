#include <windows.h>

#include <cstdio>
#include <cstring>

#include "platform/platform.h"

namespace {

// Where the system has no text for a code (some Windows Sockets codes on some
// systems), the name of the code says more than its number.
struct NamedCode {
  int code;
  const char* name;
};

constexpr NamedCode kSocketCodes[] = {
    {10004, "WSAEINTR"},          {10009, "WSAEBADF"},         {10013, "WSAEACCES"},
    {10014, "WSAEFAULT"},         {10022, "WSAEINVAL"},        {10024, "WSAEMFILE"},
    {10035, "WSAEWOULDBLOCK"},    {10036, "WSAEINPROGRESS"},   {10037, "WSAEALREADY"},
    {10038, "WSAENOTSOCK"},       {10040, "WSAEMSGSIZE"},      {10047, "WSAEAFNOSUPPORT"},
    {10048, "WSAEADDRINUSE"},     {10049, "WSAEADDRNOTAVAIL"}, {10050, "WSAENETDOWN"},
    {10051, "WSAENETUNREACH"},    {10052, "WSAENETRESET"},     {10053, "WSAECONNABORTED"},
    {10054, "WSAECONNRESET"},     {10055, "WSAENOBUFS"},       {10056, "WSAEISCONN"},
    {10057, "WSAENOTCONN"},       {10058, "WSAESHUTDOWN"},     {10060, "WSAETIMEDOUT"},
    {10061, "WSAECONNREFUSED"},   {10091, "WSASYSNOTREADY"},   {10092, "WSAVERNOTSUPPORTED"},
    {10093, "WSANOTINITIALISED"},
};

// The system's text for the code in the ANSI code page, on one line and
// without its final full stop; false when it has none.
bool systemText(int code, char* text, int size) {
  DWORD length = FormatMessageA(
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_MAX_WIDTH_MASK,
      nullptr, static_cast<DWORD>(code), 0, text, static_cast<DWORD>(size), nullptr);
  while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\r' ||
                        text[length - 1] == '\n' || text[length - 1] == '.'))
    --length;
  text[length] = '\0';
  return length > 0;
}

}  // namespace

void describeError(char* error, const char* operation, const char* subject, int code) {
  if (error == nullptr) return;
  char reason[160];
  if (!systemText(code, reason, sizeof reason)) {
    std::snprintf(reason, sizeof reason, "error %d", code);
    for (const NamedCode& named : kSocketCodes)
      if (named.code == code) std::snprintf(reason, sizeof reason, "%s (%d)", named.name, code);
  }
  if (subject != nullptr)
    std::snprintf(error, kErrorTextSize, "%s %s: %s", operation, subject, reason);
  else
    std::snprintf(error, kErrorTextSize, "%s: %s", operation, reason);
}
