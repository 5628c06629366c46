/*
 * Builds a ColumnSet from plain names, has the overload taking it mark the columns the text uses,
 * and returns their numbers.
 */
#include "test/estimate/textcolumns_seam.h"

#include "host/textcase.h"
#include "tarvelix/estimate/passes/columns_read.h"

std::vector<int32_t> zeltobs_textcolumns(std::string_view text, const std::vector<std::string>& names) {
  ColumnSet cols;
  // Entry 0 stays unused because columns count from 1.
  cols.keep.assign(names.size() + 1, 0);
  cols.numeric.assign(names.size() + 1, 1);
  for (size_t i = 0; i < names.size(); ++i) cols.byName.emplace(asciiUpper(names[i]), (int32_t)i + 1);
  zeltobs_textcolumns(cols, text);
  std::vector<int32_t> keep;
  for (size_t c = 1; c < cols.keep.size(); ++c)
    if (cols.keep[c]) keep.push_back((int32_t)c);
  return keep;
}
