// The test helpers that start the real programs and talk HTTP to them, compiled into this
// benchmark (the benchmark target does not link the test support library).
#include "support/process.cpp"
