// Ends the session's custom-interval set now (its slot is deleted), so that
// each case starts with no set; the module keeps the set until the session
// ends.
#pragma once
#include "host/session.h"
#include "tarvelix/intervals/custom_internal.h"

inline void custintset_reset() {
  HostAnchors* anchors = qzSessionAnchors();
  int32_t slot = 0, second = 0;
  if (qzSessionAnchorGet(anchors, 2, kCintSessionAnchor, kCintSessionAnchorLength, &slot, &second) >= 0)
    qzSessionSlotDelete(anchors, slot);
}
