// The utility file of observation records: one record of n doubles per
// observation, every finite value scaled by sqrt(w) unless w is exactly 1.
// No header and no count: readers know the record length and count.
#include <cmath>
#include <cstring>

#include "host/catalogs.h"
#include "tarvelix/estimate/passes/passes.h"
#include "tarvelix/frame/runctx.h"

HostUtilFile* modetst_utilcreate(RunContext* run) {
  HostUtilFile* f = nullptr;
  if (qzUtilFileCreate(&f, nullptr) != 0 || !f) {
    if (run && run->ps) run->ps->stop = 1;
    return nullptr;
  }
  return f;
}

int32_t modetst_utilputw(HostUtilFile* file, const double* row, double w, int32_t n) {
  if (!file) return -1;
  if (w == 1.0) return n > 0 ? qzUtilFileWrite(file, row, 8LL * n) : 0;
  if (n < 1) return 0;
  const double s = std::sqrt(w);
  int32_t status = 0;
  for (int32_t i = 0; i < n; ++i) {
    const double v = std::isfinite(row[i]) ? row[i] * s : row[i];
    if (const int rc = qzUtilFileWrite(file, &v, 8); rc != 0 && status == 0) status = rc;
  }
  return status;
}

int32_t modetst_utilget(HostUtilFile* file, int64_t index, double* out, int32_t n) {
  if (!file || index < 0 || n < 1) return -1;
  if (const int rc = qzUtilFileSeek(file, index * 8LL * n); rc != 0) return rc;
  return qzUtilFileRead(file, out, 8LL * n);
}

void modetst_utilclose(HostUtilFile** file) {
  if (!file || !*file) return;
  qzUtilFileClose(*file, 1);
  *file = nullptr;
}
