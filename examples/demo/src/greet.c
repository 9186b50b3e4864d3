/*
 * Writes a greeting into the caller's buffer with snprintf.
 */
#include "greet.h"

#include <stdio.h>

size_t greet(char *buffer, size_t size, const char *name) {
  int length = snprintf(buffer, size, "Hello, %s!", name);
  /* An snprintf error becomes 0; otherwise this is the full length, even when truncated. */
  return length < 0 ? 0 : (size_t)length;
}
