// Process 1 of the appliance.
#include "init.h"

int main(int argc, char **argv) { return init_main(argc, argv); }
