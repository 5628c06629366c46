// The step length every line search of the iterations starts from. No
// option sets it; a stored model keeps it (MinOptions.StepLength, the
// catalog form's "steplen").
#pragma once

inline constexpr double kOptInitialStep = 1.0;
