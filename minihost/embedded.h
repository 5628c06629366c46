// The stand-in host's side of an embedding module: the libraries of a
// session, and the reading of one submission (a procedure statement, its
// model program and statements) into a compiler instance, with the
// instance's own parser callbacks. The module's embedded interface (vector
// slots 30 to 34) does the rest.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "host/compiler.h"
#include "minihost/minihost.h"

namespace minihost {

class EmbeddedSession {
 public:
  // Assigns WORK and the libraries of `cfg`; ok() says whether it could.
  explicit EmbeddedSession(const SessionConfig& cfg);
  ~EmbeddedSession();
  EmbeddedSession(const EmbeddedSession&) = delete;
  EmbeddedSession& operator=(const EmbeddedSession&) = delete;
  bool ok() const { return ok_; }

  // Reads `text` into the instance: the parser reads it with the instance's
  // grammar tables and callbacks, the host compiles its program into the
  // instance's program, and the instance's statement list becomes its
  // statements (kept until the next submit or the session's end). False,
  // with the errors in the log, when the text does not read or compile.
  bool submit(CompilerInstance* ci, const std::string& text);

 private:
  struct Submission;
  std::unique_ptr<Submission> current_;
  uint64_t pools_ = 0, lists_ = 0;  // what the session's runs made goes at its end
  bool ok_ = false;
};

}  // namespace minihost
