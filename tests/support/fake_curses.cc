// A curses library that lacks ungetch: the display must close it and use line mode. Every
// function it has ends the process, so using it by mistake cannot go unnoticed.
#include <cstdlib>

extern "C" {
void* initscr() { std::abort(); }
int endwin() { std::abort(); }
int wgetch(void*) { std::abort(); }
int wrefresh(void*) { std::abort(); }
}
