// A desktop's panel in miniature, for the window tests on a virtual X display without a window
// manager: a dock along the bottom of the screen that reserves its height (_NET_WM_STRUT_PARTIAL),
// and what a window manager then tells the clients: that it supports the work area, and the work
// area itself (_NET_WORKAREA, the screen less the dock). It also stands in for the user's hand,
// answering lines on its standard input:
//   click <x> <y>    moves the pointer there and clicks the first button (XTest)
//   key <keys>       presses and releases a key by its X name (Tab, Return, Escape, a, ...), with
//                    the modifiers before it held down (ctrl+l, shift+Tab)
//   type <text>      types the text, key by key (printable ASCII)
// Each answer is one line: "clicked", "pressed", "typed", or "error ...".
//   quillmere_desktop_panel <panel height in pixels>
// It writes "panel ready workarea=X,Y,WIDTHxHEIGHT" once the properties are set, and keeps them
// until its standard input ends.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The X name of a printable ASCII character's key symbol.
std::string keysym_name(char c) {
  static constexpr std::pair<char, const char*> kNamed[] = {
      {' ', "space"},      {'/', "slash"},      {'.', "period"},  {'-', "minus"},     {'_', "underscore"},
      {'~', "asciitilde"}, {':', "colon"},      {',', "comma"},   {'+', "plus"},      {'=', "equal"},
      {'@', "at"},         {'#', "numbersign"}, {'%', "percent"}, {'\\', "backslash"}};
  for (const auto& [character, name] : kNamed)
    if (character == c) return name;
  return std::string(1, c);
}

// Presses `keys` ("ctrl+shift+Tab"): the modifiers held while the last key is pressed and let go.
// A symbol reached only with Shift gets it too.
bool press(Display* display, const std::string& keys) {
  std::vector<std::string> names;
  std::size_t start = 0;
  for (std::size_t plus = keys.find('+', 1); plus != std::string::npos; plus = keys.find('+', start + 1)) {
    names.push_back(keys.substr(start, plus - start));
    start = plus + 1;
  }
  names.push_back(keys.substr(start));
  std::vector<KeyCode> held;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    const std::string& name = names[i];
    const char* modifier = name == "ctrl"    ? "Control_L"
                           : name == "shift" ? "Shift_L"
                           : name == "alt"   ? "Alt_L"
                                             : nullptr;
    if (modifier == nullptr) return false;
    held.push_back(XKeysymToKeycode(display, XStringToKeysym(modifier)));
  }
  const KeySym symbol = XStringToKeysym(names.back().c_str());
  const KeyCode code = symbol == NoSymbol ? 0 : XKeysymToKeycode(display, symbol);
  if (code == 0) return false;
  if (XkbKeycodeToKeysym(display, code, 0, 0) != symbol && XkbKeycodeToKeysym(display, code, 0, 1) == symbol) {
    held.push_back(XKeysymToKeycode(display, XStringToKeysym("Shift_L")));
  }
  for (const KeyCode modifier : held) XTestFakeKeyEvent(display, modifier, True, CurrentTime);
  XTestFakeKeyEvent(display, code, True, CurrentTime);
  XTestFakeKeyEvent(display, code, False, CurrentTime);
  for (auto it = held.rbegin(); it != held.rend(); ++it) XTestFakeKeyEvent(display, *it, False, CurrentTime);
  XSync(display, False);
  return true;
}

Atom atom(Display* display, const char* name) { return XInternAtom(display, name, False); }

void set_cardinals(Display* display, Window window, const char* name, const long* values, int count) {
  XChangeProperty(display, window, atom(display, name), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(values), count);
}

void set_window(Display* display, Window window, const char* name, Window value) {
  XChangeProperty(display, window, atom(display, name), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&value), 1);
}

}  // namespace

int main(int argc, char** argv) {
  const long height = argc == 2 ? std::strtol(argv[1], nullptr, 10) : 0;
  if (height <= 0) {
    std::cerr << "usage: quillmere_desktop_panel <panel height in pixels>\n";
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::cerr << "no X display\n";
    return 1;
  }
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) {
    std::cerr << "the X server has no XTest\n";
    return 1;
  }
  const int screen = DefaultScreen(display);
  const Window root = RootWindow(display, screen);
  const long width = DisplayWidth(display, screen);
  const long screen_height = DisplayHeight(display, screen);

  // The dock: drawn along the bottom edge, its height reserved.
  XSetWindowAttributes attributes{};
  attributes.background_pixel = 0x303030;
  attributes.override_redirect = True;
  const Window dock = XCreateWindow(display, root, 0, static_cast<int>(screen_height - height),
                                    static_cast<unsigned>(width), static_cast<unsigned>(height), 0, CopyFromParent,
                                    InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
  const Atom dock_type = atom(display, "_NET_WM_WINDOW_TYPE_DOCK");
  XChangeProperty(display, dock, atom(display, "_NET_WM_WINDOW_TYPE"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&dock_type), 1);
  const long strut[12] = {0, 0, 0, height, 0, 0, 0, 0, 0, 0, 0, width - 1};
  set_cardinals(display, dock, "_NET_WM_STRUT_PARTIAL", strut, 12);
  XMapWindow(display, dock);

  // What a window manager says of itself: a check window naming itself, and the hints it keeps.
  const Window check = XCreateSimpleWindow(display, root, -1, -1, 1, 1, 0, 0, 0);
  set_window(display, check, "_NET_SUPPORTING_WM_CHECK", check);
  const std::string name = "quillmere-desktop-panel";
  XChangeProperty(display, check, atom(display, "_NET_WM_NAME"), atom(display, "UTF8_STRING"), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()));
  const Atom supported[] = {atom(display, "_NET_WORKAREA"), atom(display, "_NET_CURRENT_DESKTOP"),
                            atom(display, "_NET_NUMBER_OF_DESKTOPS"), atom(display, "_NET_WM_STRUT_PARTIAL")};
  XChangeProperty(display, root, atom(display, "_NET_SUPPORTED"), XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(supported), 4);
  const long one = 1, zero = 0;
  set_cardinals(display, root, "_NET_NUMBER_OF_DESKTOPS", &one, 1);
  set_cardinals(display, root, "_NET_CURRENT_DESKTOP", &zero, 1);
  const long work_area[4] = {0, 0, width, screen_height - height};
  set_cardinals(display, root, "_NET_WORKAREA", work_area, 4);
  set_window(display, root, "_NET_SUPPORTING_WM_CHECK", check);
  XSync(display, False);
  std::cout << "panel ready workarea=0,0," << width << "x" << (screen_height - height) << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    if (verb == "click") {
      int x = 0, y = 0;
      if (!(words >> x >> y)) {
        std::cout << "error click needs x and y" << std::endl;
        continue;
      }
      XTestFakeMotionEvent(display, screen, x, y, CurrentTime);
      XTestFakeButtonEvent(display, 1, True, CurrentTime);
      XTestFakeButtonEvent(display, 1, False, CurrentTime);
      XSync(display, False);
      std::cout << "clicked" << std::endl;
    } else if (verb == "key") {
      std::string keys;
      words >> keys;
      std::cout << (press(display, keys) ? "pressed" : "error no key " + keys) << std::endl;
    } else if (verb == "type") {
      std::string text;
      std::getline(words >> std::ws, text);
      bool typed = true;
      for (const char c : text) typed = typed && press(display, keysym_name(c));
      std::cout << (typed ? "typed" : "error cannot type " + text) << std::endl;
    } else if (!verb.empty()) {
      std::cout << "error unknown " << verb << std::endl;
    }
  }
  XDeleteProperty(display, root, atom(display, "_NET_SUPPORTING_WM_CHECK"));
  XCloseDisplay(display);
  return 0;
}
