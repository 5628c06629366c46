// The JSON values of the end-to-end tests: the documents the command writes
// with --json, the facts files and the catalog entries' JSON, as the tests'
// own value (json_value.h); the JSON library itself stays in
// json_value.cpp. The tables read as plain values are in json_tables.h.
#pragma once
#include <map>
#include <string>

#include "test/e2e/json_tables.h"
#include "test/e2e/json_value.h"

namespace e2e {

// The document held in text; a discarded value (is_discarded()) when the
// text is not JSON.
inline Json parseJson(const std::string& text) { return Json::parse(text, nullptr, false); }

// The text of the dynamic value `name` of an output object; empty when it
// has none or it is not a text.
std::string dynamicText(const Json& object, const std::string& name);

// The facts of the first factoid named `name`: label -> raw value.
std::map<std::string, Json> facts(const std::string& json, const std::string& name);

// Every object of that name in the output: its rows (tables) or its
// values (matrices), at full precision.
Json objectsNamed(const std::string& json, const std::string& name);

}  // namespace e2e
