#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/options.h"
#include "tarvelix/store/modstore.h"

int32_t modstoreio_storagekind() {
  char buf[16] = {};
  size_t len = 0;
  if (qzOptionText("CMPMODEL", buf, sizeof buf, &len) != 0) return 3;
  std::string_view v(buf, len < sizeof buf ? len : sizeof buf);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  auto same = [&](std::string_view w) {
    if (v.size() != w.size()) return false;
    for (size_t i = 0; i < w.size(); ++i)
      if ((v[i] & ~0x20) != w[i]) return false;
    return true;
  };
  if (same("CATALOG")) return 1;
  if (same("XML")) return 2;
  return 3;
}
