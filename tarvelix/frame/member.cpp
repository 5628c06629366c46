/*
 * Fills a host request in a fixed order, defaults before names, because the names have to replace
 * whatever the defaults put there.
 */
#include "tarvelix/frame/member.h"

#include <algorithm>
#include <cstring>

int modmember_request(HostMemberRequest* req, std::string_view library, std::string_view member) {
  *req = HostMemberRequest{};
  const int st = qzMemberRequestInit(qzLibraries(), req, 0, 0, kMemberRequestDefaults);
  std::memset(req->library, ' ', sizeof req->library);
  std::memcpy(req->library, library.data(), std::min(library.size(), sizeof req->library));
  std::memset(req->member, ' ', sizeof req->member);
  // A 40-byte name is cut to 32, and memberLen says 32.
  req->memberLen = (uint16_t)std::min(member.size(), sizeof req->member);
  std::memcpy(req->member, member.data(), req->memberLen);
  return st;
}
