// The OUT= data set of a SOLVE task: its variables, defined once per task,
// and the rows of each solved observation.
#pragma once

struct RunContext;

void modoutd_solvedefout(RunContext* run);
void modoutd_solveputobs(RunContext* run);
