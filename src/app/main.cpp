/*
 * Calls tuneAllocator before runMain, whose result becomes the exit status.
 */
#include "app/commands.h"
#include "core/alloc.h"

int main(int argc, char** argv) {
  orvik::tuneAllocator();
  return orvik::app::runMain(argc, argv);
}
