// retzero: takes any arguments, does nothing and returns 0. Used wherever a
// callback slot must be filled with an operation that has no effect.
#pragma once

int retzero(...);
