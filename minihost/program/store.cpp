// The program store: the stored form of a compiled program, written as
// records through the module's record sink (host/program.h). The stand-in
// keeps a program as its text: the declarations in the order they were
// given and each section's statement source, enough to compile it again.
#include <cstdint>
#include <cstring>
#include <string>

#include "host/program.h"
#include "minihost/program/program.h"

namespace minihost {

namespace {

using program::Decl;
using program::Program;

char declLetter(Decl d) {
  switch (d) {
    case Decl::Endogenous: return 'e';
    case Decl::Exogenous: return 'x';
    case Decl::Parms: return 'p';
    case Decl::Control: return 'c';
    case Decl::Instruments: return 'i';
    case Decl::Var: return 'v';
    case Decl::Id: return 'd';
    case Decl::Label: return 'l';
  }
  return 'v';
}

// The sections that hold statements, by their index in Program::sections.
struct SectionName {
  int index;
  const char* name;
};
constexpr SectionName kSections[] = {{0, "Model"}, {1, "Test"}, {3, "Restrict"}, {4, "Estimate"}};

bool sinkComplete(const ProgramRecordSink* s) {
  return s && s->recordBegin && s->listBegin && s->listEnd && s->string && s->number && s->recordEnd;
}

}  // namespace

int programStore(ProgramHandle* h, const ProgramRecordSink* sink, const char* kind, const char* label,
                 int64_t labelLen, int /*reserved0*/, const char* group, int64_t groupLen, int /*reserved1*/,
                 void* arg, ProgramStoreCallback callback) {
  Program* p = program::programOf(h);
  if (!p || !sinkComplete(sink) || !kind || !*kind) return (int)kStatusNoService;
  void* w = sink->writer;
  int rc = 0;
  // Each step stops the store at the first nonzero status.
  auto step = [&rc](int status) {
    if (rc == 0) rc = status;
    return rc == 0;
  };

  // The header record; the module's callback appends to it.
  if (!step(sink->recordBegin(w, "MODEL", "Program", kind, "")) || !step(sink->listBegin(w, "Program")) ||
      !step(sink->string(w, "Kind", kind, -1)))
    return rc;
  if (label && labelLen > 0 && !step(sink->string(w, "Label", label, labelLen))) return rc;
  if (group && groupLen > 0 && !step(sink->string(w, "Group", group, groupLen))) return rc;
  if (callback && !step(callback(arg, w))) return rc;
  if (!step(sink->listEnd(w)) || !step(sink->recordEnd(w))) return rc;

  // The declarations, in the order they were given.
  if (!p->declLog.empty()) {
    if (!step(sink->recordBegin(w, "MODEL", "ProgramDecl", "", "")) || !step(sink->listBegin(w, "ProgramDecl")))
      return rc;
    for (const Program::DeclRecord& d : p->declLog) {
      const char letter[2] = {declLetter(d.decl), 0};
      if (!step(sink->listBegin(w, "Decl")) || !step(sink->string(w, "Kind", letter, 1)) ||
          !step(sink->string(w, "Name", d.name.data(), (int64_t)d.name.size())))
        return rc;
      if (d.hasValue && !step(sink->number(w, "Value", d.value))) return rc;
      if (d.decl == Decl::Label && !step(sink->string(w, "Label", d.text.data(), (int64_t)d.text.size())))
        return rc;
      if (!step(sink->listEnd(w))) return rc;
    }
    if (!step(sink->listEnd(w)) || !step(sink->recordEnd(w))) return rc;
  }

  // Each section's statement source.
  for (const SectionName& sec : kSections) {
    const std::string& text = p->sections[sec.index].text;
    if (text.empty()) continue;
    if (!step(sink->recordBegin(w, "MODEL", "ProgramSource", sec.name, "")) ||
        !step(sink->listBegin(w, "ProgramSource")) ||
        !step(sink->string(w, "Text", text.data(), (int64_t)text.size())) || !step(sink->listEnd(w)) ||
        !step(sink->recordEnd(w)))
      return rc;
  }
  return 0;
}

}  // namespace minihost
