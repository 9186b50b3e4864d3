/* demo: greets the build machines. With "--test FILE" it checks the library instead and writes
   the result to FILE; the exit status tells whether every check passed. */
#include <stdio.h>
#include <string.h>

#include "greet.h"

static int run_tests(const char *path) {
  FILE *out = fopen(path, "w");
  if (out == NULL) {
    perror(path);
    return 2;
  }
  char buffer[64];
  int failed = 0;
  size_t length = greet(buffer, sizeof buffer, "quorl");
  if (length != 13 || strcmp(buffer, "Hello, quorl!") != 0) failed++;
  if (greet(buffer, 4, "quorl") != 13 || strcmp(buffer, "Hel") != 0) failed++;
  if (count_vowels("Distributed Builds") != 6) failed++;
  if (count_vowels("") != 0) failed++;
  fprintf(out, "%d checks, %d failed\n", 4, failed);
  fclose(out);
  return failed == 0 ? 0 : 1;
}

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[1], "--test") == 0) return run_tests(argv[2]);
  char buffer[128];
  greet(buffer, sizeof buffer, argc > 1 ? argv[1] : "world");
  printf("%s (%u vowels)\n", buffer, count_vowels(buffer));
  return 0;
}
