// A plug-in that calls a function no library provides: it must fail to
// open (all symbols are bound at open), not fail at its first call.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

extern "C" int loader_plugin_function_nobody_defines(int);

PLUGIN_API int loader_plugin_calls_missing(int a) { return loader_plugin_function_nobody_defines(a); }
