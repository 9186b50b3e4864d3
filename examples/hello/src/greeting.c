/*
 * Supplies the greeting as a string literal, which stays valid for the whole program.
 */
#include "greeting.h"

const char *greeting(void) { return "Hello from the build machine"; }
