#include "shell/posix/settings_watch.h"

#include "platform/posix/event_loop.h"
#include "platform/posix/posix.h"
#include "support/result.h"

namespace {

// The order these rely on is the loop's (event_loop.h): the notifications of
// a wake are served before its sockets and tick, and taken in again before
// each report is read.
void onProfileChanges(int, unsigned, void*) { takeProfileChanges(); }

// The wait took the mount table's one report of the change.
void onMountTableChange(int, unsigned, void*) { takeProfileChanges(true); }

void takeChangesBeforeRead() { takeProfileChanges(); }

}  // namespace

int watchSettingsFiles() {
  int changes = watchProfileChanges();
  if (changes < 0) return kErr;
  int mounts = mountTableDescriptor();
  if (watchDescriptor(changes, kWatchRead, onProfileChanges, nullptr) != kOk ||
      watchDescriptor(mounts, kWatchPriority, onMountTableChange, nullptr) != kOk) {
    unwatchDescriptor(changes);
    unwatchDescriptor(mounts);
    stopWatchingProfileChanges();
    return kErr;
  }
  setBeforeReadHook(takeChangesBeforeRead);
  return kOk;
}
