#include "soak_state.h"

#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>
#include <string_view>

#include "kit/message_check.h"
#include "workload.h"

const char* const kActorNames[kActorKinds] = {"visitor",   "resetter", "silent",
                                              "garbage",   "malformed", "oversized",
                                              "split",     "deaf",      "idle"};

namespace {

// Text bytes of any kind but the wire formats' separators (\x01 to \x04): a
// text that carries one is passed on byte for byte by the writers, so it
// would cut the messages of other families by the formats' own rules, which
// is not what this run is about. Double-byte characters are among them.
std::string filler(Soak& soak, int length) {
  std::string text;
  while (static_cast<int>(text.size()) < length) {
    if (soak.integer(0, 4) == 0) {
      text += static_cast<char>(soak.integer(0x81, 0x9F));
      text += static_cast<char>(soak.integer(0x40, 0x7E));
    } else {
      text += static_cast<char>(soak.integer(0x20, 0x7E));
    }
  }
  return text;
}

std::string digits(Soak& soak, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += static_cast<char>('0' + soak.integer(0, 9));
  return text;
}

// A report that begins like one of a family and then does not fit its form.
std::string malformedReport(Soak& soak) {
  switch (soak.integer(0, 17)) {
    case 0:
      return "L=" + digits(soak, soak.integer(0, 4)) + "\x01" + filler(soak, soak.integer(0, 60));
    case 1:
      return "L=" + filler(soak, soak.integer(0, 8));
    case 2:
      // A record without its closing \x01\x02.
      return "L=999\x01P=100\x01R=1\x01I=" + filler(soak, 8) + "\x01M=" + filler(soak, 10) + "\x01";
    case 3:
      // A length that points before the end.
      return "L=12\x01P=100\x01R=1\x01I=ab\x01M=x\x01\x02";
    case 4: {
      // Too few or too many fields, any status. Only field counts whose
      // closing \x02 lands in a number field: see filler().
      int fields = soak.integer(0, 1) == 0 ? soak.integer(3, 15) : soak.integer(21, 26);
      std::string record = "R=" + digits(soak, 1) + "\x01I=" + filler(soak, 6) + "\x01M=" +
                           filler(soak, 6) + "\x01";
      for (int i = 3; i < fields; ++i) record += digits(soak, soak.integer(0, 12)) + "\x01";
      return workloadRagPosFrame(record + "\x02");
    }
    case 5:
      return "RO" + filler(soak, soak.integer(0, 200));
    case 6: {
      std::string report = "RO-GPS/C04";
      int fields = soak.integer(1, 14);
      for (int i = 0; i < fields; ++i) report += "\x01" + filler(soak, soak.integer(0, 30));
      if (soak.integer(0, 1) == 0) report += "\x02";
      return report;
    }
    case 7:
      return "set" + filler(soak, soak.integer(0, 200));
    case 8:
      return "setver" + filler(soak, 10);
    case 9: {
      static const char* const kKeys[] = {"id", "name", "areaname", "gameservername", "classname",
                                          "text", "hp", "[odd]"};
      return std::string("set\x01") + kKeys[soak.integer(0, 7)] + "\x01" +
             filler(soak, soak.integer(0, 700)) + "\x01\x02";
    }
    case 10:
      // Over-long texts in a report that is otherwise whole.
      return "RO-GPS/C04\x01mygps,a,b,c,d," + filler(soak, 60) + "\x01\"" + filler(soak, 80) +
             "\"\x01" + filler(soak, 40) + "\x01\"" + filler(soak, 100) + "\"\x01\"" +
             filler(soak, 90) + "\"\x01-5\x01" + digits(soak, 12) + "\x01" "0\x01" "0\x01\"" +
             filler(soak, 9) + "\"\x01\"" + filler(soak, 600) + "\"\x02";
    case 11:
      return "set\x01hp\x01" + digits(soak, 14) + "\x01\x02set\x01" "classname\x01" + filler(soak, 9) +
             "\x01\x02";
    case 12:
      return std::string(1, "LRs"[soak.integer(0, 2)]);
    // Records of a family's own form that would break its receivers' framing
    // if they were passed on as they came.
    case 13: {
      std::string report = "RO-GPS/C04";
      for (int i = 0; i < 22; ++i) report += "\x01" + filler(soak, soak.integer(0, 10));
      return report + "\x02";
    }
    case 14:
      return "RO" + std::string(1020, '\x01') + "\x02";
    case 15: {
      // A lone lead byte would take the closing \x02 as its second byte.
      std::string report = workloadReport(1, soak.integer(0, 999), 0, "m");
      report.insert(report.size() - 1, 1, static_cast<char>(soak.integer(0x81, 0x9F)));
      return report;
    }
    case 16: {
      // A record closed early, and a fake entry after it.
      std::string report = workloadReport(2, soak.integer(0, 999), 0, "m");
      const std::string fake = "\x02R=1\x01I=FAKE\x01M=x\x01";
      std::string record = report.substr(report.find("R="));
      record.insert(record.find("\x01M=") + 1, fake);
      return workloadRagPosFrame(record);
    }
    default:
      return "set\x01id\x01" + filler(soak, 5) + "\x01\x02set";
  }
}

std::string garbage(Soak& soak) {
  std::string bytes;
  int length = soak.integer(1, 1500);
  for (int i = 0; i < length; ++i) bytes += static_cast<char>(soak.integer(0, 255));
  // No family's first byte: this is traffic of none.
  while (bytes[0] == 'L' || bytes[0] == 'R' || bytes[0] == 's') bytes[0] = static_cast<char>(soak.integer(0, 255));
  return bytes;
}

}  // namespace

void closeActor(Soak& soak, Actor& actor, bool reset) {
  if (actor.fd >= 0) {
    if (reset) {
      linger abort{1, 0};
      setsockopt(actor.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    epoll_ctl(soak.epoll, EPOLL_CTL_DEL, actor.fd, nullptr);
    close(actor.fd);
  }
  actor.fd = -1;
  actor.done = true;
}

void startActor(Soak& soak, ActorKind kind, double now) {
  Actor actor;
  actor.kind = kind;
  actor.family = soak.integer(1, 3);
  actor.index = soak.nextActorIndex++;
  // Deaf clients get the smallest window and segments: on loopback the
  // relay's send buffer starts at ten of its segments, so with small ones it
  // fills within a few ticks, and ten seconds later the relay closes it.
  int fd = kind == kDeaf ? connectLoopback(soak.relay.port, 1, 536)
                         : connectLoopback(soak.relay.port);
  if (fd < 0) return;
  actor.fd = fd;
  actor.next = now;
  actor.end = now + 40;
  actor.connectedAt = now;
  if (kind == kSplit) {
    std::string report = workloadReport(actor.family, actor.index, 0, "v");
    int cuts = soak.integer(1, 2);
    size_t at = 0;
    for (int i = 0; i < cuts && at + 4 < report.size(); ++i) {
      size_t cut = static_cast<size_t>(soak.integer(static_cast<int>(at) + 3,
                                                    static_cast<int>(report.size()) - 1));
      // Where TCP may cut a report: after its family's first bytes, and not
      // where the rest would begin like a report of its own or follow the
      // \x02 that ends an AcoNavi receive. (A piece that begins with "R",
      // "L" or "s" is a report, or traffic of none, by its first bytes.)
      char first = report[cut];
      if (first == 'R' || first == 'L' || first == 's' || report[cut - 1] == '\x02') continue;
      actor.pieces.push_back(report.substr(at, cut - at));
      at = cut;
    }
    actor.pieces.push_back(report.substr(at));
  }
  // Deaf clients are not read from; a hang-up or an error still shows.
  watch(soak, fd, kind == kDeaf ? EPOLLRDHUP : EPOLLIN, kActorTag | soak.actors.size());
  soak.actors.push_back(std::move(actor));
  ++soak.started[kind];
}

void stepActor(Soak& soak, Actor& actor, double now) {
  if (actor.done || now < actor.next) return;
  const std::string valid = workloadReport(actor.family, actor.index, actor.step, "v");
  switch (actor.kind) {
    case kVisitor:
      if (actor.step == 0) {
        sendAll(actor.fd, valid);
        actor.step = 1;
        actor.next = now + soak.uniform(1.0, 4.0);
      } else {
        shutdown(actor.fd, SHUT_WR);
        closeActor(soak, actor, false);
      }
      break;
    case kResetter:
      if (actor.step == 0) {
        if (soak.integer(0, 1) == 0) sendAll(actor.fd, valid);
        actor.step = 1;
        actor.next = now + soak.uniform(0.0, 1.5);
      } else {
        closeActor(soak, actor, true);
      }
      break;
    case kSilent:
      if (actor.step == 0) {
        actor.step = 1;
        actor.next = now + soak.uniform(0.0, 0.5);
      } else {
        closeActor(soak, actor, false);
      }
      break;
    case kGarbage:
    case kMalformed:
    case kOversized:
      if (actor.step == 0) {
        std::string bytes = actor.kind == kGarbage ? garbage(soak)
                            : actor.kind == kMalformed
                                ? malformedReport(soak)
                                : valid + filler(soak, soak.integer(1500, 8000));
        sendAll(actor.fd, bytes);
        actor.step = 1;
        actor.next = now + soak.uniform(0.5, 3.0);
      } else {
        closeActor(soak, actor, soak.integer(0, 1) == 0);
      }
      break;
    case kSplit:
      if (actor.step < static_cast<int>(actor.pieces.size())) {
        sendAll(actor.fd, actor.pieces[static_cast<size_t>(actor.step)]);
        ++actor.step;
        actor.next = now + soak.uniform(0.005, 0.08);
        // Long enough for a tick or two to show its report.
        if (actor.step == static_cast<int>(actor.pieces.size())) {
          actor.lastPieceAt = now;
          actor.next = now + soak.uniform(2.5, 3.5);
        }
      } else {
        closeActor(soak, actor, false);
      }
      break;
    case kDeaf:
      if (now > actor.end) {
        closeActor(soak, actor, true);
      } else {
        sendAll(actor.fd, valid);
        ++actor.step;
        actor.next = now + 1.0;
      }
      break;
    default:
      break;
  }
}

void readActor(Soak& soak, Actor& actor, double now) {
  if (actor.kind == kDeaf) {
    // The relay has dropped it (or reset it): that is what it is for.
    closeActor(soak, actor, true);
    return;
  }
  if (actor.kind == kIdle) {
    char sink[4096];
    ssize_t n = recv(actor.fd, sink, sizeof sink, 0);
    if (n > 0) actor.sentData = true;  // a client without a report is sent nothing
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      actor.closedByRelayAfter = now - actor.connectedAt;
      closeActor(soak, actor, false);
    }
    return;
  }
  char sink[65536];
  ssize_t n = recv(actor.fd, sink, sizeof sink, 0);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
    if (actor.kind == kSplit) actor.closedByRelay = true;
    closeActor(soak, actor, false);
  }
}

void checkActors(const Soak& soak, double chaosEnd, SoakFindings& found) {
  // A report in pieces is taken: the client stays and is listed.
  for (const Actor& actor : soak.actors) {
    if (actor.kind != kSplit) continue;
    if (actor.closedByRelay) ++found.splitClosed;
    if (actor.lastPieceAt >= 0 && actor.lastPieceAt + 2.5 <= chaosEnd) {
      ++found.splitFinished;
      if (!actor.listed) ++found.splitUnlisted;
    }
  }
  found.check(found.splitClosed == 0, std::to_string(found.splitClosed) +
                                          " clients that sent a report in pieces were closed");
  found.check(found.splitUnlisted == 0, std::to_string(found.splitUnlisted) + " of " +
                                            std::to_string(found.splitFinished) +
                                            " reports sent in pieces were never listed");
  // Each connection that never reported was closed by the relay after its
  // 30 seconds, and was sent nothing meanwhile.
  const double idleLatest = soak.config.wineRun.empty() ? kIdleLatest : kIdleLatestWine;
  for (const Actor& actor : soak.actors) {
    if (actor.kind != kIdle) continue;
    found.check(!actor.sentData, "an idle connection was sent data");
    if (actor.closedByRelayAfter >= 0) {
      ++found.idleClosed;
      found.idleFirst = std::fmin(found.idleFirst, actor.closedByRelayAfter);
      found.idleLast = std::fmax(found.idleLast, actor.closedByRelayAfter);
      found.check(actor.closedByRelayAfter >= kIdleEarliest && actor.closedByRelayAfter <= idleLatest,
                  "an idle connection was closed after " +
                      std::to_string(actor.closedByRelayAfter) + " s");
    } else if (chaosEnd - actor.connectedAt > idleLatest) {
      found.check(false, "an idle connection was still open after " +
                             std::to_string(chaosEnd - actor.connectedAt) + " s");
    }
  }
}
