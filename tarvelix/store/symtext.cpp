// Texts of program symbols and stored fields (see symtext.h).
#include "tarvelix/store/symtext.h"

#include "host/tables.h"

namespace storetext {

bool libraryAssigned(const std::string& library) {
  int64_t iter = 0;
  HostLibInfo info{};
  while (qzLibMemberNext(qzLibraries(), &iter, &info) == 0) {
    std::string name(info.name, 8);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    if (upper(name) == library) return true;
  }
  return false;
}

}  // namespace storetext
