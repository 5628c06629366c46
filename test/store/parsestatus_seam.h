// The handler status of a parser's last refusal on its own (0 when the XML
// parser itself refused the text or nothing was refused).
#pragma once
#include <cstdint>

struct MlParser;

uint32_t modml_parsestatus(const MlParser* parser);
