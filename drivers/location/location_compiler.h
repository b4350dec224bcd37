// The compiler's own attributes the driver uses, each behind one macro with a plain fallback for a compiler
// that lacks it.
#pragma once

#if defined(__GNUC__) || defined(__clang__)
// A small routine inlined into its callers even where the compiler would not (a hot parser step).
#define LOCATION_FORCE_INLINE inline __attribute__((always_inline))
// Lets the compiler check a printf-style format (1-based indices of the format and its first argument).
#define LOCATION_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#else
#define LOCATION_FORCE_INLINE inline
#define LOCATION_PRINTF_FORMAT(formatIndex, firstArgument)
#endif
