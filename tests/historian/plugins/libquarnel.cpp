// The first of the test historian's libraries: loaded, nothing looked up.
extern "C" __attribute__((visibility("default"))) int quarnel_present() { return 1; }
