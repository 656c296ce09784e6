// A plug-in for the shared-library loader's tests: two entry points and a
// data symbol, with state kept inside the plug-in so that a test can tell
// whether two opens reached the same loaded copy.
#define PLUGIN_API extern "C" __attribute__((visibility("default")))

namespace {
int g_calls = 0;
}

PLUGIN_API int loader_plugin_add(int a, int b) { return a + b; }

// Counts its own calls: a copy loaded afresh would start again at 1.
PLUGIN_API int loader_plugin_count() { return ++g_calls; }

PLUGIN_API const char loader_plugin_name[] = "loader plugin";
