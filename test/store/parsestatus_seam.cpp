/*
 * Returns just the status that modml_parseerror reports.
 */
#include "test/store/parsestatus_seam.h"

#include "tarvelix/store/xml/parser.h"

uint32_t modml_parsestatus(const MlParser* parser) {
  // Stays 0 if the call writes nothing.
  uint32_t status = 0;
  modml_parseerror(parser, &status);
  return status;
}
