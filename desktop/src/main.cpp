/*
 * Hands control to lib::run without passing on command-line arguments.
 */
#include "lib.h"

// If run returns, the exit status is 0, whatever happened inside.
int main() { lib::run(); }
