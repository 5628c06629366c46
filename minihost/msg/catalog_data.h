// The compiled-in message catalogue: one text per message domain, as read
// from minihost/msg/catalog/<domain>.msg at build time.
//
// File format, one message per line:
//   NUMBER SEVERITY NAME: TEXT
// SEVERITY is E (error), W (warning) or N (note). NAME is the message's name
// in mixed case, unique in its domain: tools/msggen makes it the constant
// msgDOMAIN::kNAME of the generated msg_codes.h. In TEXT, %1 to %9 stand
// for the message's arguments in order; %% is a percent sign. Lines that
// start with # are comments; the first one describes the domain.
#pragma once

struct CatalogFile {
  int domain;
  const char* text;
};

extern const CatalogFile kCatalogFiles[];
