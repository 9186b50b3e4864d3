/*
 * Counts the vowels a, e, i, o and u in a NUL-terminated string, in either case.
 */
#include <ctype.h>

#include "greet.h"

unsigned count_vowels(const char *text) {
  unsigned count = 0;
  for (; *text != '\0'; ++text) {
    switch (tolower((unsigned char)*text)) {
      case 'a': case 'e': case 'i': case 'o': case 'u': ++count; break;
      default: break;
    }
  }
  return count;
}
