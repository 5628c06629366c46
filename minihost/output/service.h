// The stand-in host's output-delivery service and format service, as the
// host context offers them.
#pragma once
#include "host/format.h"
#include "host/kernel.h"
#include "host/output.h"

#include <cstdarg>
#include <string>

namespace minihost {

extern const HostOutput kOutput;
extern const HostFormat kFormat;

// Lists every object that is not complete yet (a step that ended without
// closing them) and writes the JSON file and the HTML report asked for
// (messages name them by `jsonShown`/`htmlShown` when given: the paths may
// be temporary files). False when one of them could not be written.
bool outputFinish(const std::string& jsonPath, const std::string& htmlPath = "", const std::string& jsonShown = "",
                  const std::string& htmlShown = "");
// True when outputFinish could not write the report it names by `shown`
// (or by its path).
bool outputWriteFailed(const std::string& shown);
// Where the chart libraries of the HTML report are installed.
std::string htmlLibDir();

// Puts the output, format and message-text services into a context and the
// message sink and encodings into its kernel interface.
void installOutputServices(HostContext& c, HostKernel& k);

// printf over UTF-16 (%s narrow text, %S UTF-16 text); severity directives
// such as %1z stay in the text.
std::u16string u16vformat(const char16_t* format, va_list ap);

}  // namespace minihost
