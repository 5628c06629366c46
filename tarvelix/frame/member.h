// The host's open request of a member, filled from a library and a member
// name.
#pragma once
#include <string_view>

#include "host/tables.h"

// Clears *req, lets the host fill its defaults (read mode, every row, kind
// DATA) and puts the names in, blank-padded: at most 8 bytes of `library`
// (empty: WORK) and 32 of `member`, whose length becomes memberLen. The
// caller sets the mode and the rest. Returns the host's status of the
// defaults.
int modmember_request(HostMemberRequest* req, std::string_view library, std::string_view member);
