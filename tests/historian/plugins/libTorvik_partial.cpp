// The test historian without its field comparison: an interface that
// lacks one entry point.
#define HVTEST_WITHOUT_FIELD_COMPARE
#include "libTorvik.cpp"
