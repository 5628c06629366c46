// Output objects: delivery of one numbered message to an object of the
// host's output-delivery service (objsend) and the builders of table
// columns, factoid cells, labelled matrices and vectors, and whole tables.
//
// objsend walks the object's class chain (or the chain from the class it is
// given) and returns the first matching handler's status (negative:
// failure), or kObjNoHandler when no class handles the id; then nothing is
// called. Attribute lists live in the caller's frame; nothing is allocated
// for a message.
//
// The builders never stop the step: a failed send is reported with the
// host's message for its status and they return 1 (wyrtable: null;
// wyrfactoid, which opens a report, stops it). Host
// strings made for labels and names belong to the host.
#pragma once
#include <cstdint>

#include "host/output.h"

struct RunContext;

// The message ids that objsend delivers (kMsgCreate, kMsgClose, ...) are
// named in host/output.h.

// One table of the whole-table builder.
struct TableTemplate {
  HostString* title;
  const char* name;
  HostString** labels;        // one per column
  const char* const* names;   // one per column
  const char* letters;        // one ColumnKind letter per column
  void* const* cells;         // storage cell of each column
  int32_t count;
};

int32_t objsend(void* object, const ObjClass* cls, uint32_t id, int32_t count, ObjAttr* attrs);

// Defines one column of a table template (letters c l t d i L g n s p).
int wyrdefcol(void* tmpl, HostString* label, const char* name, const char* letter, void* cell);
// A new summary factoid under the run's output manager, named `name` at
// `path`, with its heading and (when not null) a title: null, with the
// host's message given and the run's stop flag set, when it cannot be made.
void* wyrfactoid(RunContext* run, const char* name, const char* path, HostString* heading,
                 HostString* title = nullptr);
// Adds one typed cell to a factoid (letters d i l s n p); value points to
// the integer, the double or the characters of the text.
int wyraddfact(void* factoid, HostString* label, const void* value, const char* letter);
// An n by n symmetric matrix (data packed by rows, lower triangle) with the
// same labels on rows and columns; labelWork receives n host strings.
int wyrmatrix(void* manager, HostString* path, HostString** labelWork, const double* data, int32_t n,
              const char* const* labelTexts, int32_t width, int32_t spare, HostString* title, HostString* label,
              HostString* name);
// The same with the labels given as host strings.
int wyrmatrixattr(void* manager, HostString* path, const double* data, int32_t n, HostString** labels,
                  int32_t width, int32_t spare, HostString* title, HostString* label, HostString* name);
// A 1 by n vector.
int wyrvector(void* manager, HostString* path, HostString** labelWork, const double* data, int32_t n,
              const char* const* labelTexts, int32_t width, int32_t spare, HostString* label, HostString* name);
// Creates, defines and ends a whole table template; returns it or null.
void* wyrtable(const TableTemplate* t, void* manager);
