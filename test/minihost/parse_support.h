// The procedure's generated tables as the host sees them, and a helper that
// parses program text with the recording sink.
#pragma once
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "minihost/parse/parser.h"
#include "tarvelix/frame/parsetab.h"

namespace parsetest {

// Fills a block as the host would receive it. Fields not set here stay zero from the memset. The
// table pointers refer to kParseTableSet itself, so nothing is copied or has to be freed.
inline ParseTableBlock makeBlock() {
  ParseTableBlock b;
  std::memset(&b, 0, sizeof b);
  std::memcpy(b.header, kParseBlockHeader, 8);
  b.maxCost = 127;
  b.count63 = 63;
  b.sampleWords = kParseTableSet.count[kTabSamples];
  b.tokenClasses = kParseTokenClasses;
  for (int i = 0; i < kParseTableCount; ++i) b.table[i] = kParseTableSet.table[i];
  return b;
}

// Loads the tables on the first call and shares them afterwards. A failed load throws, so the test
// stops with the loader's message.
inline const minihost::parse::Tables& tables() {
  static const minihost::parse::Tables t = [] {
    minihost::parse::Tables x;
    ParseTableBlock b = makeBlock();
    std::string err;
    if (!x.load(&b, err)) throw std::runtime_error(err);
    return x;
  }();
  return t;
}

struct Parsed {
  std::vector<std::unique_ptr<minihost::parse::ParsedStep>> steps;
  std::vector<minihost::parse::ParseDiagnostic> diagnostics;
};

inline Parsed parseText(const std::string& text) {
  Parsed out;
  minihost::parse::RecordingSink sink;
  minihost::parse::Parser p(tables(), text, sink);
  // The limit ends the loop even if the parser kept returning steps without reaching the end of
  // the text.
  for (int guard = 0; guard < 10000; ++guard) {
    auto step = std::make_unique<minihost::parse::ParsedStep>();
    if (!p.nextStep(*step)) break;
    out.steps.push_back(std::move(step));
  }
  // Copied out because the parser, which owns the list, is gone after the return.
  out.diagnostics = p.diagnostics;
  return out;
}

}  // namespace parsetest
