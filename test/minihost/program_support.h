// Compiling model programs from text for the program service's tests: the
// text is read by the stand-in parser with the procedure's tables and the
// programming statements go to a Program through the service table.
#pragma once
#include <gtest/gtest.h>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "minihost/core/host.h"
#include "minihost/parse/parser.h"
#include "minihost/program/program.h"
#include "host/missing.h"
#include "tarvelix/frame/parsetab.h"
#include "test/minihost/parse_support.h"

namespace progtest {

using parsetest::tables;

// The log of the code under test, captured in a temporary file.
class LogCapture {
 public:
  LogCapture() : old_(minihost::config().log), file_(std::tmpfile()) { minihost::config().log = file_; }
  ~LogCapture() {
    minihost::config().log = old_;
    std::fclose(file_);
  }
  std::string text() {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    return s;
  }

 private:
  std::FILE* old_;
  std::FILE* file_;
};

// Programming statements of a text (the procedure statement is added).
struct Parsed {
  std::vector<std::unique_ptr<minihost::parse::ParsedStep>> steps;
  std::vector<const minihost::parse::Stmt*> stmts;
  int syntaxErrors = 0;
  std::vector<std::string> diagnostics;   // the parser's messages
};

inline std::unique_ptr<Parsed> parseProgram(const std::string& text) {
  auto out = std::make_unique<Parsed>();
  minihost::parse::RecordingSink sink;
  const std::string all = "model; " + text + "\nrun;\n";
  minihost::parse::Parser p(tables(), all, sink);
  for (int guard = 0; guard < 1000; ++guard) {
    auto step = std::make_unique<minihost::parse::ParsedStep>();
    if (!p.nextStep(*step)) break;
    out->syntaxErrors += step->syntaxErrors;
    for (const auto& info : step->info)
      if (info.node && info.node->code == 0 && info.node->tree)
        out->stmts.push_back(static_cast<const minihost::parse::Stmt*>(info.node->tree));
    out->steps.push_back(std::move(step));
  }
  for (const auto& d : p.diagnostics) out->diagnostics.push_back(d.message);
  return out;
}

// A program under test: the handle, the parsed text kept alive, the service.
struct Model {
  const HostProgram& S = minihost::kProgram;
  ProgramHandle h{};
  std::vector<std::unique_ptr<Parsed>> texts;
  int32_t section = 0;
  int32_t errors = 0;

  Model() {
    S.create(&h);
    S.execAreaBind(&section, &h);
  }
  ~Model() { S.destroy(&h); }
  minihost::program::Program& P() { return *static_cast<minihost::program::Program*>(h.host); }

  // Adds the text as section `sec` (0 the model); false on a syntax error.
  bool add(const std::string& text, int sec = 0) {
    texts.push_back(parseProgram(text));
    P().setSection(sec, texts.back()->stmts, sec ? "section" : "", text);
    return texts.back()->syntaxErrors == 0;
  }
  int compile(const std::string& text) {
    if (!add(text)) return -1;
    return S.codeGen(&h);
  }
  SymbolRecord* sym(const std::string& name) { return S.symFind(name.data(), (int32_t)name.size(), &h); }
  double get(const std::string& name) {
    SymbolRecord* s = sym(name);
    if (!s) throw std::runtime_error("no symbol " + name);
    return *s->value;
  }
  void set(const std::string& name, double v) {
    SymbolRecord* s = sym(name);
    if (!s) throw std::runtime_error("no symbol " + name);
    *s->value = v;
  }
  int run() { return S.exec(nullptr, nullptr, nullptr, 0, 0, 0, 1, 1, &errors, 0, &h); }
  // One observation: exec, then finish.
  int obs() {
    int rc = run();
    S.execFinish(&h);
    return rc;
  }
};

inline bool isMissing(double v) { return ismissing(v); }

// Programs that must not compile: each gives an ERROR line holding
// `message`, leaves no code, and running it fails.
struct CompileErrorCase {
  const char* text;
  const char* message;
};
inline void expectCompileErrors(const std::vector<CompileErrorCase>& cases) {
  for (const CompileErrorCase& c : cases) {
    LogCapture log;
    Model m;
    EXPECT_NE(m.compile(c.text), 0) << c.text;
    EXPECT_NE(log.text().find(c.message), std::string::npos) << c.text << "\n" << log.text();
    EXPECT_EQ(m.S.ready(&m.h), 0) << c.text;
    EXPECT_EQ(m.run(), kExecFailure) << c.text;
  }
}

}  // namespace progtest
