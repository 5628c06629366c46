// The texts of the random-number engine's message and status codes, as the
// host's message catalogue holds them; the engine passes the codes and the
// host renders the text.
//
// Arguments of each text are in the order the engine passes them: a seed
// or substream given as a number is a double (%.17g), seeds, limits and
// substreams the engine uses are 64-bit unsigned (%llu), a method's
// UTF-16 name is %S, an 8-bit label %s, a counted text (length, pointer)
// %.*s, an integer %i or %lli.
#pragma once
#include <cstdint>

struct RngCodeText {
  uint32_t code;
  const char16_t* text;
};

inline constexpr RngCodeText kRngCodeTexts[] = {
    {0x8C7FE80Bu, u"The random-number method name is not known; MTHYBRID is used."},
    {0x8C7FE80Cu, u"The processor has no RDRAND instruction; MTHYBRID is used."},
    {0x8C7FE80Du, u"A seed was given to a random-number method that takes none."},
    {0x8C7FE80Fu, u"A substream was given to a random-number method that has none."},
    {0x8C7FE810u, u"The substream number is out of range."},
    {0x8C7FE817u, u"The seed %.17g is ignored: the random-number method %S takes no seed."},
    {0x8C7FE818u, u"The seed %.17g is not a whole number from 1 to %llu for the random-number method %S; "
                  u"the seed %llu (0x%llX) is used."},
    {0x8C7FE819u, u"The seed %.17g reduced to the range 1 to %llu gives %.17g, which is outside that range."},
    {0x8C7FE81Au, u"The substream %.17g is ignored: the random-number method %S has no substreams."},
    {0x8C7FE81Bu, u"The substream %.17g is not a whole number from 0 to %llu for the random-number method %S."},
    {0x8C7FE81Cu, u"The substream %llu is above the limit %llu of the random-number method %S."},
    {0x8C7FE828u, u"The random-number method %s is used."},
    {0x8C7FE829u, u"The random-number method %s is used with the seed %llu (0x%llX)."},
    {0x8C7FE82Au, u"The random-number method %s is used with the seed %llu (0x%llX) and the substream %llu "
                  u"(0x%llX)."},
    {0x8C7FE851u, u"Registered the random-number method %s."},
    {0x8C7FE852u, u"The random-number method %s keeps %llu bytes of state."},
    {0x8C7FE85Bu, u"The binomial generator was given %i trials with the probability %.17g."},
    {0x8C7FE8C8u, u"The value '%.*s' of the setting %.*s is not a whole number from %lli to %lli."},
    {0x8C7FE8C9u, u"The value '%.*s' of the setting %.*s is not a known keyword; it is ignored."},
    {0x8C7FE8CAu, u"The message limit %.*s has been reached: no more messages of its class are shown."},
};

// The text of a code, or null when the engine has none.
inline const char16_t* rngCodeText(uint32_t code) {
  for (const RngCodeText& t : kRngCodeTexts)
    if (t.code == code) return t.text;
  return nullptr;
}
