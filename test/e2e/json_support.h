// The JSON library as the end-to-end tests use it: the documents the
// command writes with --json, the facts files and the catalog entries' JSON.
// Every test file reaches the library through this header only.
#pragma once
#include <nlohmann/json.hpp>

#include <string>

namespace e2e {

using Json = nlohmann::json;

// The document held in text; a discarded value (is_discarded()) when the
// text is not JSON.
inline Json parseJson(const std::string& text) { return Json::parse(text, nullptr, false); }

}  // namespace e2e
