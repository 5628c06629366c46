// The host context: the one record through which the module reaches every
// host service. The host builds it and hands it to zur_main; the module keeps
// the pointer for its lifetime and never writes through it.
//
// Each service family is a table of functions declared in its own header of
// this folder. The module calls the families only through the thin qz
// wrappers of those headers, which read the context installed by zur_main
// (qzContext). A unit test installs a recording fake context instead.
// A family the host does not offer is a null table; its wrappers then fail
// with a status instead of crashing.
#pragma once
#include <cstdint>

struct HostKernel;
struct HostMsg;
struct HostOptions;
struct HostPrint;
struct HostPoolFamily;
struct HostProgram;
struct HostOutput;
struct HostTables;
struct HostFormat;
struct HostLists;
struct HostParser;
struct HostSubmit;
struct HostExt;
struct HostCatalogs;
struct HostSession;

struct HostContext {
  uint32_t abiVersion;            // kHostAbiVersion of the host that built it
  uint32_t reserved;
  const HostKernel* kernel;       // registration, raise, case mapping, clock, name-value, ...
  const HostPoolFamily* pools;    // memory pools
  const HostMsg* msg;             // messages, status, abort, log
  const HostOptions* options;     // system options by name
  const HostPrint* print;         // printed output (the listing)
  const HostFormat* format;       // formats and informats
  const HostOutput* output;       // output-delivery service
  const HostTables* tables;       // data sets
  const HostCatalogs* catalogs;   // catalogs and utility files
  const HostLists* lists;         // typed name-value lists
  const HostProgram* program;     // compiled-program services
  const HostParser* parser;       // parser access
  const HostSubmit* submit;       // generated statements and code submission
  const HostExt* ext;             // extensions loaded by name
  const HostSession* session;     // session anchors, keys and slots
  const uint32_t* flagsWord;      // processor and host flags (bit 0x20: 4-wide packed dot products)
  void* hostData;                 // the host's own, never read by the module
};

inline constexpr uint32_t kHostAbiVersion = 1;

// The context the module received from zur_main (or a test installed).
// Defined by the module; the stand-in host never calls the qz wrappers.
const HostContext* qzContext();
