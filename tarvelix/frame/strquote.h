// Quoting values for generated host-language code, and the test that a
// text is a plain host name before it is pasted into such code.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The value quoted. Modes: 1 double quotes, and when the quoted characters
// hold '&' or '%' the value is wrapped as %nrstr("...") with a '%' before
// every '%', '(' and ')' so that the text is never expanded; 3 single
// quotes followed by n (a name literal); any other value single quotes.
// Every quote character inside is doubled.
std::string nrstrquoted(std::string_view value, int32_t mode);

// True when text is a host name of at most maxLen characters: a letter or
// underscore first, then letters, digits and underscores.
bool isHostName(std::string_view text, int32_t maxLen = 32);
// True when text is one to three host names joined by periods
// (library.member or library.member.model), each of at most maxLen.
bool isHostNamePath(std::string_view text, int32_t maxLen = 32);
