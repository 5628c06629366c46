// Texts of program symbols and stored fields (see storetext.h).
#include "tarvelix/store/storetext.h"

#include "host/tables.h"
#include "host/textcase.h"
#include "host/treekeys.h"
#include "tarvelix/frame/modtask.h"

namespace storetext {

bool libraryAssigned(const std::string& library) {
  int64_t iter = 0;
  HostLibInfo info{};
  while (qzLibMemberNext(qzLibraries(), &iter, &info) == 0) {
    std::string name(info.name, 8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (asciiUpper(name) == library) return true;
  }
  return false;
}

std::string codeText(RunContext* run, const void* code) {
  if (!code) return "";
  const int32_t n = qzStmtBind(run->program, code, nullptr, 0);
  if (n <= 0) return "";
  std::string s((size_t)n, ' ');
  qzStmtBind(run->program, code, s.data(), n);
  return s;
}

std::string hypText(RunContext* run, const HypStmtRecord* h) {
  std::string t;
  for (int32_t i = 0; i < h->results.count; ++i) {
    if (i) t += ", ";
    // A hypothesis as written (an equation "P = 1"): the host's text of
    // the term when it kept one (it reads back to the tree written), else
    // the label it was given; the compiled form ("P - 1") only when it
    // has neither.
    SymbolRecord* s = h->results.items[i];
    if (s && qzProgramTreeKeys(run->program, 3, s, "", 0, nullptr, 0) >= 0) t += exprText(run, s);
    else if (s && s->info && s->info->label && s->info->labelLen > 0) t.append(s->info->label, (size_t)s->info->labelLen);
    else t += exprText(run, h->results.items[i]);
  }
  return t;
}

std::string testName(const HypStmtRecord* h) {
  if (h->name && h->nameLen > 0) return std::string(h->name, (size_t)h->nameLen);
  const char* label = nullptr;
  int32_t len = 0;
  if (h->code && qzDerivCount(h->code, &label, &len) == 0 && label && len > 0) return std::string(label, (size_t)len);
  return "";
}

}  // namespace storetext
