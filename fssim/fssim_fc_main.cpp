// fssim-fc: the Fibre Channel view of a simulated computer (fc_tree.h).
#include "fssim/fc_tree.h"

int main(int argc, char** argv) { return fssim::fc::fc_main(argc, argv); }
