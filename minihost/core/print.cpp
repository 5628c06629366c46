// The listing: text placed at columns of the current line, line ends and
// page ejects, honouring LINESIZE and PAGESIZE.
#include <cstring>

#include "minihost/core/host.h"

namespace minihost {

namespace {

std::string g_line;
int g_linesLeft = -1;

int optionInt(const char* name, int dflt) {
  double v = dflt;
  return kOptions.getNumber(name, &v) == 0 ? (int)v : dflt;
}

void text(int column, const char* t, size_t len) {
  const size_t col = column < 1 ? g_line.size() : (size_t)(column - 1);
  if (g_line.size() < col) g_line.append(col - g_line.size(), ' ');
  const std::string s(t ? t : "", t ? len : 0);
  g_line.replace(col, std::min(s.size(), g_line.size() - col), s);
}

void lineEnd() {
  const size_t ls = (size_t)optionInt("LINESIZE", 132);
  size_t end = g_line.find_last_not_of(' ');
  std::string out = end == std::string::npos ? "" : g_line.substr(0, end + 1);
  if (out.size() > ls) out.resize(ls);
  std::fprintf(config().listing, "%s\n", out.c_str());
  g_line.clear();
  if (g_linesLeft < 0) g_linesLeft = optionInt("PAGESIZE", 60);
  if (--g_linesLeft <= 0) g_linesLeft = optionInt("PAGESIZE", 60);
}

void newPage() {
  if (!g_line.empty()) lineEnd();
  std::fputc('\f', config().listing);
  g_linesLeft = optionInt("PAGESIZE", 60);
}

void state(HostPrintState* st) {
  st->lineSize = optionInt("LINESIZE", 132);
  st->pageSize = optionInt("PAGESIZE", 60);
  st->linesLeft = g_linesLeft < 0 ? st->pageSize : g_linesLeft;
}

}  // namespace

void printFlush() {
  if (!g_line.empty()) lineEnd();
  std::fflush(config().listing);
}

const HostPrint kPrint = {text, lineEnd, newPage, state};

}  // namespace minihost
