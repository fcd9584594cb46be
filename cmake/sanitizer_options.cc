// The sanitizers' defaults built into every executable of the sanitized
// build, so that the children tests start with an environment of their own
// have them too (docs/TESTING.md, "The leak checker's own crash"). Flags in
// ASAN_OPTIONS still override them.
//
// intercept_tls_get_addr=0: the runtime (clang 16's) guesses the bounds of a
// dynamically loaded library's thread-local block from the 16 bytes before it
// when the block starts 16 bytes into a page, a layout of an older C library.
// In its own heap those bytes are its chunk header, so now and then the leak
// checker scanned from a stack-trace ID (0x2830) and its tracer crashed. The
// blocks are allocated by the dynamic loader, whose allocations the leak
// checker counts as reachable and scans anyway, so nothing is lost.
//
// external_symbolizer_path: the symbolizer's own file, found when the build was
// configured. Given a link to it, as found on PATH, the runtime refuses it and
// its reports name no function, file or line.
#ifdef PRENDIX_SYMBOLIZER
#define PRENDIX_SYMBOLIZER_OPTION "external_symbolizer_path=" PRENDIX_SYMBOLIZER
#else
#define PRENDIX_SYMBOLIZER_OPTION ""
#endif

extern "C" const char* __asan_default_options();
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_options() {
  return "intercept_tls_get_addr=0:" PRENDIX_SYMBOLIZER_OPTION;
}

// The undefined-behaviour checks print their stacks through their own flags.
extern "C" const char* __ubsan_default_options();
extern "C" __attribute__((visibility("default"), used)) const char* __ubsan_default_options() {
  return PRENDIX_SYMBOLIZER_OPTION;
}
