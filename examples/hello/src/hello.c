/*
 * Prints the greeting and a newline to standard output, then exits with status zero.
 */
#include <stdio.h>

#include "greeting.h"

int main(void) {
  puts(greeting());
  return 0;
}
