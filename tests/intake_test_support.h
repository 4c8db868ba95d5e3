// What the intake tests and the server's receive tests share: a slot as it
// stands after accept, options that store reports unread, and whole reports
// of each family as they are sent.
#pragma once

#include <cstring>
#include <string>

#include "config/settings.h"
#include "relay/client.h"

inline void putText(char* out, int size, const char* text) {
  if (size <= 0) return;
  size_t length = std::strlen(text);
  if (length > static_cast<size_t>(size - 1)) length = static_cast<size_t>(size - 1);
  std::memcpy(out, text, length);
  out[length] = '\0';
}

inline RelayOptions storeOnlyOptions() {
  RelayOptions options = defaultRelayOptions();
  options.mutualConnection = 0;
  for (int& force : options.forceConversion) force = 0;
  return options;
}

// A slot as it stands after accept, every byte of it defined, so that two such
// slots compare equal byte for byte until something writes into one of them.
inline void acceptedSlot(ClientSlot& slot) {
  std::memset(&slot, 0x5A, sizeof slot);
  slot.socket = 7;
  putText(slot.peerAddress, kPeerAddressSize, "127.0.0.1");
  resetClientRecord(slot);
}

inline std::string roGpsReport() {
  return "RO/hdr\x01" "src\x01\"id1\"\x01Loki\x01\"Name\"\x01\"map\"\x01"
         "120\x01" "150\x01" "30\x01" "40\x01\"AB/50/40\"\x01\"hi\"\x02";
}

inline std::string ragPosWhole(const std::string& id) {
  std::string record = "R=1\x01I=" + id + "\x01M=hello\x01" "7\x01";
  for (int i = 0; i < 12; ++i) record += std::to_string(100 + i) + "\x01";
  record += "Name\x01prontera\x01prontera.rsw\x01" "LK\x01" "7\x01\x02";
  return "L=" + std::to_string(6 + record.size()) + "\x01" "abcdef" + record;
}

inline std::string roGpsWhole(const std::string& id) {
  return "RO-GPS/C04\x01" "src\x01\"" + id + "\"\x01Loki\x01\"nm\"\x01\"map\"\x01" "1\x01" "2\x01"
         "3\x01" "4\x01\"剣/50/40\"\x01\"hi\"\x02";
}

// Reports whose fields begin like a report of some family, so that a cut
// before them makes a piece that looks like a report of its own.
inline std::string ragPosRose() {
  std::string record = "R=1\x01I=rose\x01M=settle down\x01" "7\x01";
  for (int i = 0; i < 12; ++i) record += std::to_string(100 + i) + "\x01";
  record += "ROSE\x01prontera\x01prontera.rsw\x01" "LK\x01" "7\x01\x02";
  return "L=" + std::to_string(6 + record.size()) + "\x01" "abcdef" + record;
}

// An RO-GPS report of `size` bytes, its text filled out.
inline std::string roGpsSized(const std::string& id, size_t size) {
  std::string report = roGpsWhole(id);
  report.insert(report.size() - 2, size - report.size(), 'x');
  return report;
}
