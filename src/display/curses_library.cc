#include "display/curses_library.h"

#include <dlfcn.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quorl {

// Must list the names in the field order of CursesApi, because curses_load fills the table by
// index.
const char* const CURSES_FUNCTION_NAMES[35] = {
    "initscr",  "endwin",      "cbreak",    "noecho",     "timeout",   "wgetch",   "ungetch",
    "keypad",   "wrefresh",    "has_colors", "start_color", "init_pair", "leaveok", "curs_set",
    "getmaxx",  "getmaxy",     "mvwaddstr", "wattr_set",  "wbkgd",     "resizeterm", "wmove",
    "wclrtoeol", "wborder",    "newwin",    "delwin",     "wresize",   "mvwin",    "waddch",
    "nonl",     "wnoutrefresh", "doupdate", "touchline",  "wscrl",     "wclear",   "scrollok",
};

namespace {

// Checks that the table is exactly 35 pointers, so indexing it as an array matches the names.
static_assert(sizeof(CursesApi) == sizeof(void*) * 35, "one pointer per looked-up name");

// Line mode: the keyboard is still read (for ssh prompts), unechoed and a byte at a time.
struct termios saved_settings;
bool settings_saved = false;

CursesWindow* plain_initscr() {
  struct termios settings;
  if (tcgetattr(STDIN_FILENO, &settings) != 0) return nullptr;
  saved_settings = settings;
  settings_saved = true;
  settings.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  // With VMIN 0 and VTIME 10, a read returns after at most one second (VTIME is in tenths),
  // possibly with no byte.
  settings.c_cc[VMIN] = 0;
  settings.c_cc[VTIME] = 10;
  tcsetattr(STDIN_FILENO, TCSANOW, &settings);
  return nullptr;
}

int plain_endwin() {
  if (settings_saved) {
    // Retries only while a signal interrupts the call, then forgets the saved settings so a second
    // call does nothing.
    while (tcsetattr(STDIN_FILENO, TCSANOW, &saved_settings) != 0 && errno == EINTR) {
    }
    settings_saved = false;
  }
  return 0;
}

int plain_wgetch(CursesWindow*) {
  unsigned char byte;
  // A timeout or an error gives -1, like wgetch with no key.
  return read(STDIN_FILENO, &byte, 1) == 1 ? byte : -1;
}

void use_stand_ins(CursesApi* api) {
  *api = CursesApi{};
  api->initscr = plain_initscr;
  api->endwin = plain_endwin;
  api->wgetch = plain_wgetch;
}

void* open_library() {
  if (const char* path = std::getenv("QN_NCURSES_LIB")) return dlopen(path, RTLD_LAZY);
  // Tries versions 6 down to 1, then the unversioned name.
  for (unsigned version = 6; version >= 1; --version) {
    char name[32];
    std::snprintf(name, sizeof name, "libncurses.so.%u", version);
    if (void* handle = dlopen(name, RTLD_LAZY)) return handle;
  }
  return dlopen("libncurses.so", RTLD_LAZY);
}

}  // namespace

void curses_load(CursesLibrary* library) {
  library->handle = open_library();
  if (library->handle == nullptr) {
    use_stand_ins(&library->api);
    return;
  }
  void** slots = reinterpret_cast<void**>(&library->api);
  // Each slot takes the symbol of the same index; a missing symbol leaves null.
  for (size_t i = 0; i < 35; ++i) slots[i] = dlsym(library->handle, CURSES_FUNCTION_NAMES[i]);
  // Drawing calls every function but these two, so a library missing any other one would
  // crash the display half-way; it is treated as no library at all.
  bool complete = true;
  for (size_t i = 0; i < 35; ++i) {
    if (slots[i] == nullptr && std::strcmp(CURSES_FUNCTION_NAMES[i], "wattr_set") != 0 &&
        std::strcmp(CURSES_FUNCTION_NAMES[i], "resizeterm") != 0) {
      complete = false;
    }
  }
  if (!complete) {
    curses_unload(library);
    use_stand_ins(&library->api);
    return;
  }
  // Optional symbols, used only by curses_open and curses_close when found.
  library->newterm = reinterpret_cast<void* (*)(const char*, FILE*, FILE*)>(
      dlsym(library->handle, "newterm"));
  library->stdscr = static_cast<CursesWindow**>(dlsym(library->handle, "stdscr"));
  library->delscreen = reinterpret_cast<void (*)(void*)>(dlsym(library->handle, "delscreen"));
  library->del_curterm = reinterpret_cast<int (*)(void*)>(dlsym(library->handle, "del_curterm"));
  library->cur_term = static_cast<void**>(dlsym(library->handle, "cur_term"));
}

CursesWindow* curses_open(CursesLibrary* library) {
  if (!library->screen()) return library->api.initscr();
  // Set before newterm runs, so that even a failed attempt keeps the library loaded.
  library->opened = true;
  // Without newterm or stdscr, the library's own initscr opens the screen.
  if (library->newterm == nullptr || library->stdscr == nullptr) return library->api.initscr();
  library->opened_screen = library->newterm(nullptr, stdout, stdin);
  if (library->opened_screen != nullptr) return *library->stdscr;
  // The failed attempt may have left memory that only the library's globals reach: it stays
  // loaded all the same.
  curses_unload(library);
  use_stand_ins(&library->api);
  // Enters line mode on the terminal; the caller gets null either way.
  library->api.initscr();
  return nullptr;
}

// endwin goes through the table, so line mode restores the saved terminal settings.
void curses_close(CursesLibrary* library) {
  library->api.endwin();
  if (library->opened_screen != nullptr && library->delscreen != nullptr) {
    library->delscreen(library->opened_screen);
    // The terminal description outlives the screen in curses; it goes too.
    if (library->del_curterm != nullptr && library->cur_term != nullptr &&
        *library->cur_term != nullptr) {
      library->del_curterm(*library->cur_term);
    }
  }
  // Cleared so that a second close does not free the screen again.
  library->opened_screen = nullptr;
}

void curses_unload(CursesLibrary* library) {
  // dlclose only for a library that never opened a screen; a library that drew stays loaded.
  if (library->handle != nullptr && !library->opened) dlclose(library->handle);
  library->opened = false;
  library->delscreen = nullptr;
  library->handle = nullptr;
  library->api = CursesApi{};
  library->newterm = nullptr;
  library->stdscr = nullptr;
}

}  // namespace quorl
