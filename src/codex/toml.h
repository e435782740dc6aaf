#pragma once

// toml++ as this package uses it: header-only, parse failures as values rather than exceptions,
// and the library's internal assertions off. toml++ 3.3 asserts on some malformed input (for
// example "[[[") that its parser otherwise reports as an ordinary error; a damaged config.toml
// must give our format message, never abort the program.
#define TOML_HEADER_ONLY 1
#define TOML_EXCEPTIONS 0
#define TOML_ASSERT(expr) static_assert(true)
#include <toml++/toml.h>
