// The stand-in's thread-support extension "qzethrd" (host/threadext.h):
// the services behind it, defined by the program, table and message
// services.
#pragma once
#include <cstdint>

#include "host/threadext.h"

namespace minihost {

int programClone(ProgramHandle* source, ProgramHandle* copy);          // program/service.cpp
SymbolRecord* programCloneSym(ProgramHandle* copy, const SymbolRecord* sourceSym);
int tableViewOpen(HostTable* source, HostTable** view);                // tables/table.cpp
int textBlockOpen(HostWriter* writer, int64_t memoryBytes, int32_t* rowBytes, HostTextBlock** block);
int textBlockRow(HostTextBlock* block, const void* row);
int textBlockAppend(HostWriter* writer, HostTextBlock* block);
void textBlockFree(HostTextBlock* block);
int textRowsOpen(HostWriter* writer, int64_t memoryBytes);
HostLogCapture* captureBegin();                                        // core/msg.cpp
void captureEnd(HostLogCapture* capture);
void captureReplay(HostLogCapture* capture);
int64_t captureCount(const HostLogCapture* capture);
void captureFree(HostLogCapture* capture);

// The extension's table.
const HostThreadExt* threadExtension();

}  // namespace minihost
