#pragma once
// A formatted catalogue message as a std::string.
#include <cstring>
#include <string>

#include "host/msg.h"

// At most cap - 1 bytes; empty when there is no host or the message cannot be
// formatted.
inline std::string qzMsgString(int domain, int number, std::initializer_list<MsgArg> args = {}, size_t cap = 256) {
  std::string buf(cap, '\0');
  if (cap == 0 || qzMsgFormat(domain, number, args, buf.data(), cap) < 0) return {};
  buf.resize(std::strlen(buf.c_str()));
  return buf;
}
