// The curses library, loaded at run time, and the plain terminal stand-ins used without it.
#pragma once

#include <cstdint>
#include <cstdio>

namespace quorl {

/// A curses window (WINDOW in the library); only ever handled through the table below.
struct CursesWindow;

using CursesChar = uint32_t;  // chtype
using CursesAttributes = uint32_t;  // attr_t

constexpr int CURSES_KEY_BACKSPACE = 263;
constexpr int CURSES_KEY_ENTER = 343;
constexpr int CURSES_KEY_RESIZE = 410;

/// The curses functions the display uses, in the order they are looked up. In line mode only
/// initscr, endwin and wgetch are set (to the plain terminal stand-ins).
struct CursesApi {
  CursesWindow* (*initscr)();
  int (*endwin)();
  int (*cbreak)();
  int (*noecho)();
  void (*timeout)(int delay);
  int (*wgetch)(CursesWindow* window);
  int (*ungetch)(int key);
  int (*keypad)(CursesWindow* window, bool on);
  int (*wrefresh)(CursesWindow* window);
  bool (*has_colors)();
  int (*start_color)();
  int (*init_pair)(short pair, short foreground, short background);
  int (*leaveok)(CursesWindow* window, bool on);
  int (*curs_set)(int visibility);
  int (*getmaxx)(const CursesWindow* window);
  int (*getmaxy)(const CursesWindow* window);
  int (*mvwaddstr)(CursesWindow* window, int row, int column, const char* text);
  int (*wattr_set)(CursesWindow* window, CursesAttributes attributes, short pair, void* options);
  int (*wbkgd)(CursesWindow* window, CursesChar background);
  int (*resizeterm)(int rows, int columns);
  int (*wmove)(CursesWindow* window, int row, int column);
  int (*wclrtoeol)(CursesWindow* window);
  int (*wborder)(CursesWindow* window, CursesChar left, CursesChar right, CursesChar top,
                 CursesChar bottom, CursesChar top_left, CursesChar top_right,
                 CursesChar bottom_left, CursesChar bottom_right);
  CursesWindow* (*newwin)(int rows, int columns, int row, int column);
  int (*delwin)(CursesWindow* window);
  int (*wresize)(CursesWindow* window, int rows, int columns);
  int (*mvwin)(CursesWindow* window, int row, int column);
  int (*waddch)(CursesWindow* window, CursesChar character);
  int (*nonl)();
  int (*wnoutrefresh)(CursesWindow* window);
  int (*doupdate)();
  int (*touchline)(CursesWindow* window, int start, int count);
  int (*wscrl)(CursesWindow* window, int lines);
  int (*wclear)(CursesWindow* window);
  int (*scrollok)(CursesWindow* window, bool on);
};

/// The names looked up, in table order.
extern const char* const CURSES_FUNCTION_NAMES[35];

/// A loaded library and its table, or the line-mode stand-ins.
struct CursesLibrary {
  void* handle = nullptr;
  CursesApi api{};
  // Looked up besides the table when present: they open the screen without ending the process
  // when the terminal type is unknown, as initscr would.
  void* (*newterm)(const char* type, FILE* output, FILE* input) = nullptr;
  CursesWindow** stdscr = nullptr;
  void (*delscreen)(void* screen) = nullptr;
  int (*del_curterm)(void* terminal) = nullptr;
  void** cur_term = nullptr;
  void* opened_screen = nullptr;  // what newterm returned, freed by curses_close
  bool opened = false;            // the library drew: it stays loaded (see curses_unload)
  /// Screen mode: the library draws (wrefresh was found).
  bool screen() const { return api.wrefresh != nullptr; }
};

/// Loads the library named by QN_NCURSES_LIB, else the first of libncurses.so.6 down to .1 and
/// libncurses.so that opens, and looks its functions up. Without a library, or with one that
/// lacks any function but wattr_set and resizeterm, fills in the line-mode stand-ins instead.
void curses_load(CursesLibrary* library);
/// Opens the screen (initscr, or its stand-in) and returns the standard screen. In screen mode
/// null means the terminal cannot be drawn on; the library is then unloaded and the stand-ins
/// are opened instead.
CursesWindow* curses_open(CursesLibrary* library);
/// Ends the screen opened by curses_open (endwin, and the screen's memory when the library
/// can free it).
void curses_close(CursesLibrary* library);
/// Forgets the table and closes the library, unless it drew: curses keeps caches that only
/// its own globals reach, so a library that was used stays loaded until the process ends.
void curses_unload(CursesLibrary* library);

}  // namespace quorl
