// The thread-support extension "qzethrd" (host/threadext.h).
#include "minihost/ext/threadext.h"

namespace minihost {

// Builds the table on the first call and returns the same one afterwards; entries are matched by
// position, so their order must follow the fields of HostThreadExt.
const HostThreadExt* threadExtension() {
  static const HostThreadExt x = {programClone,  programCloneSym, tableViewOpen,   captureBegin,
                                  captureEnd,    captureReplay,   captureCount,    captureFree,
                                  textBlockOpen, textBlockRow,    textBlockAppend, textBlockFree,
                                  textRowsOpen};
  return &x;
}

}  // namespace minihost
