#include "app/commands.h"

int main(int argc, char** argv) { return orvik::app::runMain(argc, argv); }
