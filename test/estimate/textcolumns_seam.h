// The columns (1-based, ascending) the words of a statement's text name,
// names[i] being the name of column i + 1 (case ignored): the reading a FIT
// does of its run group's statements, on a plain list of names instead of
// the data set's table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::vector<int32_t> zeltobs_textcolumns(std::string_view text, const std::vector<std::string>& names);
