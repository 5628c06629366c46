// What the SOLVE step's own files share: arrays from the step's pool and
// the stop of the step on an error.
#pragma once
#include <cstdint>
#include <initializer_list>

#include "host/msg.h"
#include "msg_codes.h"
#include "tarvelix/frame/modmem.h"
#include "tarvelix/frame/runctx.h"
#include "tarvelix/solve/solvestate.h"

namespace solvestep {

// n zeroed elements (at least one) from the step's pool; null, with the
// out-of-memory note written and the step stopped, when the pool has no room.
template <class T>
T* poolArray(RunContext* run, int64_t n) {
  return static_cast<T*>(modmem_poolalloc(run->solve->head.pool, (int64_t)sizeof(T) * (n > 0 ? n : 1), run));
}

// An ERROR of the step's message domain; the step stops.
inline void fail(RunContext* run, int code, std::initializer_list<MsgArg> args = {}) {
  qzMsgPut(msg235::kDomain, code, args, MsgSeverity::Error);
  run->ps->stop = 1;
}

}  // namespace solvestep
