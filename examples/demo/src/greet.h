#ifndef GREET_H
#define GREET_H

#include <stddef.h>

/* Writes "Hello, NAME!" into buffer (at most size bytes, always terminated) and returns the
   length the whole greeting needs. */
size_t greet(char *buffer, size_t size, const char *name);

/* The number of vowels in text, counted without regard to case. */
unsigned count_vowels(const char *text);

#endif
