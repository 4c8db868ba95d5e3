#include "config/name_tables.h"

#include <cstdint>
#include <cstring>

#include "platform/profile.h"
#include "relay/client.h"
#include "support/settings_path.h"
#include "support/text.h"

namespace {

// The profile functions of Windows cut a value to the buffer without regard
// to characters, and a table may hold a value that ends in half a character
// of its own. Either way a lone lead byte at the end would take the separator
// or quote a writer puts after it, so it is dropped here.
void endOnCharacter(char* out, int size) {
  if (size <= 0) return;
  int position = 0;
  while (position < size && out[position] != '\0') {
    if (isShiftJisLeadByte(static_cast<unsigned char>(out[position]))) {
      if (position + 1 >= size || out[position + 1] == '\0') {
        out[position] = '\0';
        return;
      }
      position += 2;
    } else {
      position += 1;
    }
  }
  // A result always ends inside its buffer.
  if (position >= size) out[size - 1] = '\0';
}


void readTableText(const char* section, const char* key, const char* defaultText, char* out,
                   int size, const char* path) {
  if (size <= 0) return;
  // Where a value does not fit, the profile functions may leave bytes of the
  // buffer as they were; a cleared buffer keeps a stale byte out of the result.
  std::memset(out, 0, static_cast<size_t>(size));
  readProfileText(section, key, defaultText, out, size, path);
  endOnCharacter(out, size);
}

}  // namespace

void lookupServerKey(const char* serverName, char* out, int size) {
  readTableText(kServerTableSection, serverName, "", out, size, settingsPath);
}

void lookupServerName(const char* serverKey, char* out, int size) {
  readTableText(kServerTableSection, serverKey, "?server?", out, size, settingsPath);
}

int lookupJobId(const char* jobShort) {
  return readProfileInt(kJobTableSection, jobShort, 0, settingsPath);
}

void lookupJobShort(int jobId, char* out, int size) {
  char key[24];
  formatDecimal(key, jobId);
  readTableText(kJobTableSection, key, "職", out, size, settingsPath);
}

void lookupMapLocalName(const char* mapName, char* out, int size) {
  // An official name the table does not list is shown as it is.
  readTableText(relayOptions.mapToLocalSection, mapName, mapName, out, size,
                relayOptions.mapToLocalPath);
}

void lookupMapName(const char* mapLocalName, char* out, int size) {
  readTableText(relayOptions.localToMapSection, mapLocalName, "", out, size,
                relayOptions.localToMapPath);
}

const NameTables settingsNameTables = {
    lookupServerKey, lookupServerName,   lookupJobId,
    lookupJobShort,  lookupMapLocalName, lookupMapName,
};
