#include "sim/x11_source.h"

// Project headers first: the X headers define macros (None, Bool, Status, Success) that would
// clash with names in them.
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/log.h"
#include "core/text.h"

#include <X11/XKBlib.h>
#include <X11/Xauth.h>
#include <X11/Xcursor/Xcursor.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/keysym.h>
#include <atspi/atspi.h>

namespace orvik::sim {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr size_t kMaxClip = 1 << 20;        // bytes of clipboard text served or read
constexpr size_t kMaxTextChars = 20000;     // code points typed by one "text" event
constexpr size_t kMaxQueuedInput = 4096;    // input events waiting for the input thread
constexpr int kMaxElements = 5000;          // nodes a walk collects
constexpr int kMaxDepth = 64;
constexpr auto kClipWait = std::chrono::milliseconds(1500);

// Per display connection: errors are logged, never fatal (a window that vanished between two
// requests is normal on a live desktop).
int xError(Display* d, XErrorEvent* e) {
  char text[128] = {0};
  XGetErrorText(d, e->error_code, text, sizeof text);
  static std::atomic<int> shown{0};
  if (shown.fetch_add(1) < 20) logLine(strf("x11: %s (request %d.%d)", text, e->request_code, e->minor_code));
  return 0;
}

int xIoError(Display*) {
  // The X server went away: Xlib would exit the process after this handler returns.
  logLine("x11: the display connection was lost; the stand-in ends");
  std::_Exit(3);
}

// Opens a connection with the cookie from `cookieFile` (the X server's -auth file), or as Xlib
// does by default when it is empty. Xlib keeps the authorization to use process-wide, so every
// connection is opened under one lock.
std::mutex gOpenMu;
Display* openDisplay(const std::string& name, const std::string& cookieFile) {
  std::lock_guard<std::mutex> l(gOpenMu);
  std::string authName, authData;
  if (!cookieFile.empty()) {
    std::string number = name.substr(1, name.find('.') == std::string::npos ? std::string::npos : name.find('.') - 1);
    if (FILE* f = std::fopen(cookieFile.c_str(), "rb")) {
      for (int i = 0; i < 1000; ++i) {
        Xauth* a = XauReadAuth(f);
        if (!a) break;
        std::string num(a->number, a->number_length);
        if (authName.empty() || num == number) {
          authName.assign(a->name, a->name_length);
          authData.assign(a->data, a->data_length);
        }
        XauDisposeAuth(a);
      }
      std::fclose(f);
    }
    if (authName.empty()) return nullptr;
    XSetAuthorization(authName.data(), int(authName.size()), authData.data(), int(authData.size()));
  }
  Display* d = XOpenDisplay(name.c_str());
  if (!cookieFile.empty()) XSetAuthorization(nullptr, 0, nullptr, 0);
  return d;
}

// DOM key codes (the protocol's "code") to X key symbol names.
const std::unordered_map<std::string, const char*>& keyNames() {
  static const std::unordered_map<std::string, const char*> m = [] {
    std::unordered_map<std::string, const char*> k = {
        {"Enter", "Return"}, {"NumpadEnter", "KP_Enter"}, {"Tab", "Tab"}, {"Escape", "Escape"},
        {"Backspace", "BackSpace"}, {"Delete", "Delete"}, {"Insert", "Insert"}, {"Home", "Home"},
        {"End", "End"}, {"PageUp", "Prior"}, {"PageDown", "Next"}, {"ArrowUp", "Up"},
        {"ArrowDown", "Down"}, {"ArrowLeft", "Left"}, {"ArrowRight", "Right"}, {"Space", "space"},
        {"CapsLock", "Caps_Lock"}, {"NumLock", "Num_Lock"}, {"ScrollLock", "Scroll_Lock"},
        {"PrintScreen", "Print"}, {"Pause", "Pause"}, {"ContextMenu", "Menu"},
        {"ControlLeft", "Control_L"}, {"ControlRight", "Control_R"}, {"ShiftLeft", "Shift_L"},
        {"ShiftRight", "Shift_R"}, {"AltLeft", "Alt_L"}, {"AltRight", "ISO_Level3_Shift"},
        {"MetaLeft", "Super_L"}, {"MetaRight", "Super_R"}, {"OSLeft", "Super_L"}, {"OSRight", "Super_R"},
        {"NumpadAdd", "KP_Add"}, {"NumpadSubtract", "KP_Subtract"}, {"NumpadMultiply", "KP_Multiply"},
        {"NumpadDivide", "KP_Divide"}, {"NumpadDecimal", "KP_Decimal"}, {"Minus", "minus"},
        {"Equal", "equal"}, {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"},
        {"Semicolon", "semicolon"}, {"Quote", "apostrophe"}, {"Backquote", "grave"},
        {"Backslash", "backslash"}, {"Comma", "comma"}, {"Period", "period"}, {"Slash", "slash"},
        {"IntlBackslash", "less"}, {"AudioVolumeUp", "XF86AudioRaiseVolume"},
        {"AudioVolumeDown", "XF86AudioLowerVolume"}, {"AudioVolumeMute", "XF86AudioMute"}};
    static std::vector<std::string> owned;  // the names made below live as long as the map
    owned.reserve(100);
    for (char c = 'A'; c <= 'Z'; ++c) {
      owned.push_back(std::string(1, char(c - 'A' + 'a')));
      k.emplace(std::string("Key") + c, owned.back().c_str());
    }
    for (char c = '0'; c <= '9'; ++c) {
      owned.push_back(std::string(1, c));
      k.emplace(std::string("Digit") + c, owned.back().c_str());
      owned.push_back(std::string("KP_") + c);
      k.emplace(std::string("Numpad") + c, owned.back().c_str());
    }
    for (int i = 1; i <= 24; ++i) {
      owned.push_back("F" + std::to_string(i));
      k.emplace(owned.back(), owned.back().c_str());
    }
    return k;
  }();
  return m;
}

// UTF-8 to code points; invalid bytes become U+FFFD.
std::vector<uint32_t> codePoints(const std::string& s) {
  std::vector<uint32_t> out;
  for (size_t i = 0; i < s.size() && out.size() < kMaxTextChars;) {
    unsigned char c = s[i];
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    uint32_t cp = n == 1 ? c : c & (0x7F >> n);
    bool ok = true;
    for (int k = 1; k < n; ++k) {
      unsigned char d = s[i + k];
      if ((d & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += n;
  }
  return out;
}

KeySym keysymFor(uint32_t cp) {
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  return 0x01000000 | cp;
}

// X cursor names to the shapes the device reports ("busy" and "loading" are the ones viewers
// act on).
std::string shapeFromName(const std::string& n) {
  if (n.empty() || n == "left_ptr" || n == "default" || n == "arrow" || n == "top_left_arrow") return "default";
  if (n == "watch" || n == "wait" || n == "clock") return "busy";
  if (n == "left_ptr_watch" || n == "progress" || n == "half-busy") return "loading";
  if (n == "xterm" || n == "text" || n == "ibeam") return "text";
  if (n == "hand" || n == "hand1" || n == "hand2" || n == "pointer" || n == "pointing_hand") return "pointer";
  if (n == "crosshair" || n == "cross" || n == "tcross") return "crosshair";
  if (n == "fleur" || n == "move" || n == "all-scroll") return "move";
  if (n == "not-allowed" || n == "crossed_circle" || n == "forbidden") return "not-allowed";
  return n;
}

struct Box {
  int x = 0, y = 0, w = 0, h = 0;
  bool contains(int px, int py) const { return px >= x && py >= y && px < x + w && py < y + h; }
};

// ---- the accessibility tree ----

bool roleIsContainer(AtspiRole r) {
  switch (r) {
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SCROLL_PANE:
    case ATSPI_ROLE_VIEWPORT:
    case ATSPI_ROLE_LAYERED_PANE:
    case ATSPI_ROLE_SPLIT_PANE:
    case ATSPI_ROLE_ROOT_PANE:
    case ATSPI_ROLE_GLASS_PANE:
    case ATSPI_ROLE_INTERNAL_FRAME:
    case ATSPI_ROLE_REDUNDANT_OBJECT:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
    case ATSPI_ROLE_DIALOG:
    case ATSPI_ROLE_APPLICATION:
    case ATSPI_ROLE_DESKTOP_FRAME:
    case ATSPI_ROLE_TOOL_BAR:
    case ATSPI_ROLE_MENU_BAR:
    case ATSPI_ROLE_STATUS_BAR:
    case ATSPI_ROLE_FORM:
    case ATSPI_ROLE_DOCUMENT_WEB:
    case ATSPI_ROLE_DOCUMENT_FRAME:
    case ATSPI_ROLE_BLOCK_QUOTE:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_TABLE_ROW:
    case ATSPI_ROLE_LIST:
    case ATSPI_ROLE_TABLE:
    case ATSPI_ROLE_TREE_TABLE:
    case ATSPI_ROLE_TREE:
    case ATSPI_ROLE_PAGE_TAB_LIST:
    case ATSPI_ROLE_LANDMARK:
      return true;
    default:
      return false;
  }
}

std::string takeString(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// A top-level window of the window manager: where it is and who made it.
struct TopWindow {
  Window id = 0;
  int pid = 0;
  Box box;    // with the window manager's frame
  Box inner;  // the client area
};

class X11Source;

// Walks the accessibility bus on its own thread and keeps the last walk's answer.
class A11yWalker {
 public:
  A11yWalker(std::string display, std::string xauth) : display_(std::move(display)), xauth_(std::move(xauth)) {}
  ~A11yWalker() { stop(); }
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // The screen changed: walk again soon.
  void dirty() {
    {
      std::lock_guard<std::mutex> l(mu_);
      dirty_ = true;
      lastDirty_ = Clock::now();
    }
    cv_.notify_all();
  }
  json answer(bool all, int max) {
    std::unique_lock<std::mutex> l(mu_);
    // Only the very first request waits, for the first walk.
    cv_.wait_for(l, std::chrono::seconds(2), [&] { return walked_ || stopping_ || !note_.empty(); });
    json items = json::array();
    for (auto& e : items_)
      if (all || !e.container) items.push_back(e.j);
    json notes = json::array();
    if (!note_.empty()) notes.push_back(note_);
    // The answer is the last reading; say so when the screen has changed since it began.
    if (walked_ && note_.empty() && lastDirty_ > readAt_)
      notes.push_back(strf("read %d ms ago; the screen changed since, a new reading follows",
                           int(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - readAt_).count())));
    if (max > 0 && int(items.size()) > max) {
      notes.push_back(strf("showing %d of %d elements", max, int(items.size())));
      items.erase(items.begin() + max, items.end());
    }
    return {{"items", items}, {"sources", json::array({"atspi"})}, {"notes", notes}};
  }
  // Walks done and the time of the last one (for tests and figures).
  uint64_t walks() const { return walks_.load(); }

 private:
  struct Item {
    bool container = false;
    json j;
  };

  void run();
  bool connect();
  std::vector<TopWindow> stacking();
  void walk();
  void visit(AtspiAccessible* node, int depth, const TopWindow* win, const std::vector<Box>& above,
             std::vector<Item>& out, int& budget);

  std::string display_, xauth_;
  Display* dpy_ = nullptr;
  Atom netStacking_ = 0, netPid_ = 0, netFrame_ = 0, netState_ = 0, netHidden_ = 0;
  int sw_ = 0, sh_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false, dirty_ = true, walked_ = false;
  Clock::time_point lastDirty_{};
  Clock::time_point readAt_{};  // when the walk behind items_ began
  std::vector<Item> items_;
  std::string note_;
  std::atomic<uint64_t> walks_{0};
};

// libatspi keeps one connection per process: one walker may use it.
std::atomic<bool> gAtspiTaken{false};
std::mutex gAtspiMu;
std::string gAtspiBus;  // the bus libatspi was connected to

bool A11yWalker::connect() {
  dpy_ = openDisplay(display_, xauth_);
  if (!dpy_) return false;
  sw_ = DisplayWidth(dpy_, DefaultScreen(dpy_));
  sh_ = DisplayHeight(dpy_, DefaultScreen(dpy_));
  netStacking_ = XInternAtom(dpy_, "_NET_CLIENT_LIST_STACKING", False);
  netPid_ = XInternAtom(dpy_, "_NET_WM_PID", False);
  netFrame_ = XInternAtom(dpy_, "_NET_FRAME_EXTENTS", False);
  netState_ = XInternAtom(dpy_, "_NET_WM_STATE", False);
  netHidden_ = XInternAtom(dpy_, "_NET_WM_STATE_HIDDEN", False);
  // The accessibility bus of this display, as its bus launcher announced it on the root window.
  Atom busAtom = XInternAtom(dpy_, "AT_SPI_BUS", False);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string bus;
  if (XGetWindowProperty(dpy_, DefaultRootWindow(dpy_), busAtom, 0, 1024, False, AnyPropertyType, &type, &format, &n,
                         &after, &data) == 0 &&
      data) {
    bus.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  if (bus.empty()) {
    std::lock_guard<std::mutex> l(mu_);
    note_ = "no accessibility bus on this display (AT_SPI_BUS is not set on its root window)";
    cv_.notify_all();
    return false;
  }
  // libatspi connects once per process, to the bus in the environment at atspi_init, and does
  // not connect again after atspi_exit: the first bus stays. A device that replaces another
  // waits for the one before it to let go of it.
  for (int i = 0; i < 50 && gAtspiTaken.load(); ++i) {
    std::unique_lock<std::mutex> l(mu_);
    if (cv_.wait_for(l, std::chrono::milliseconds(100), [&] { return stopping_; })) return false;
  }
  std::lock_guard<std::mutex> g(gAtspiMu);
  const bool taken = gAtspiTaken.exchange(true);
  if (taken || (!gAtspiBus.empty() && gAtspiBus != bus)) {
    if (!taken) gAtspiTaken = false;
    std::lock_guard<std::mutex> l(mu_);
    note_ = "another X11 device of this stand-in reads its accessibility bus; one bus per process";
    cv_.notify_all();
    return false;
  }
  if (gAtspiBus.empty()) {
    setenv("AT_SPI_BUS_ADDRESS", bus.c_str(), 1);
    if (atspi_init() > 1) {
      gAtspiTaken = false;
      std::lock_guard<std::mutex> l(mu_);
      note_ = "the accessibility bus could not be reached";
      cv_.notify_all();
      return false;
    }
    gAtspiBus = bus;
  }
  // A hung application must not hold the walk for long.
  atspi_set_timeout(800, 5000);
  return true;
}

std::vector<TopWindow> A11yWalker::stacking() {
  std::vector<TopWindow> out;
  Window root = DefaultRootWindow(dpy_);
  Atom type;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy_, root, netStacking_, 0, 4096, False, XA_WINDOW, &type, &format, &n, &after, &data) !=
          0 ||
      !data)
    return out;
  std::vector<Window> wins(reinterpret_cast<Window*>(data), reinterpret_cast<Window*>(data) + n);
  XFree(data);
  for (Window w : wins) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a) || a.map_state != IsViewable) continue;
    TopWindow t;
    t.id = w;
    int rx = 0, ry = 0;
    Window child;
    XTranslateCoordinates(dpy_, w, root, 0, 0, &rx, &ry, &child);
    t.inner = {rx, ry, a.width, a.height};
    t.box = t.inner;
    unsigned char* p = nullptr;
    if (XGetWindowProperty(dpy_, w, netFrame_, 0, 4, False, XA_CARDINAL, &type, &format, &n, &after, &p) == 0 && p) {
      if (n == 4) {
        long* e = reinterpret_cast<long*>(p);
        t.box = {rx - int(e[0]), ry - int(e[2]), a.width + int(e[0] + e[1]), a.height + int(e[2] + e[3])};
      }
      XFree(p);
    }
    p = nullptr;
    if (XGetWindowProperty(dpy_, w, netPid_, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &p) == 0 && p) {
      if (n == 1) t.pid = int(*reinterpret_cast<long*>(p));
      XFree(p);
    }
    out.push_back(t);
  }
  return out;  // bottom first
}

void A11yWalker::run() {
  bool ok = connect();
  if (!ok) {
    std::lock_guard<std::mutex> l(mu_);
    walked_ = true;
    cv_.notify_all();
    return;
  }
  for (;;) {
    {
      std::unique_lock<std::mutex> l(mu_);
      cv_.wait(l, [&] { return stopping_ || dirty_; });
      if (stopping_) break;
      // Changes come in bursts (a window opening draws for a while): walk once the screen has
      // been quiet for a moment, or at the latest a second after the first change.
      auto first = Clock::now();
      while (!stopping_ && Clock::now() - lastDirty_ < std::chrono::milliseconds(60) &&
             Clock::now() - first < std::chrono::seconds(1))
        cv_.wait_for(l, std::chrono::milliseconds(30));
      if (stopping_) break;
      dirty_ = false;
    }
    // Deliver what the applications announced (their cached trees follow it).
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    walk();
    // At most a few walks a second, however often the screen changes (a blinking caret).
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait_for(l, std::chrono::milliseconds(150), [&] { return stopping_; });
    if (stopping_) break;
  }
  if (dpy_) XCloseDisplay(dpy_);
  dpy_ = nullptr;
  gAtspiTaken = false;
}

void A11yWalker::walk() {
  const auto began = Clock::now();
  std::vector<Item> out;
  std::vector<TopWindow> tops = stacking();
  AtspiAccessible* desktop = atspi_get_desktop(0);
  int budget = kMaxElements;
  if (desktop) {
    // Nothing cached from an earlier walk is trusted: names, states and children change.
    atspi_accessible_clear_cache(desktop);
    int apps = atspi_accessible_get_child_count(desktop, nullptr);
    for (int a = 0; a < apps && a < 200 && budget > 0; ++a) {
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, nullptr);
      if (!app) continue;
      int pid = int(atspi_accessible_get_process_id(app, nullptr));
      int wins = atspi_accessible_get_child_count(app, nullptr);
      for (int i = 0; i < wins && i < 100 && budget > 0; ++i) {
        AtspiAccessible* w = atspi_accessible_get_child_at_index(app, i, nullptr);
        if (!w) continue;
        // The window manager's window for this one: same process, the nearest position.
        const TopWindow* match = nullptr;
        size_t matchAt = 0;
        AtspiComponent* comp = atspi_accessible_get_component_iface(w);
        Box wb;
        if (comp) {
          AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr);
          if (r) {
            wb = {r->x, r->y, r->width, r->height};
            g_free(r);
          }
          g_object_unref(comp);
        }
        long best = LONG_MAX;
        for (size_t k = 0; k < tops.size(); ++k) {
          if (tops[k].pid != pid && tops[k].pid != 0) continue;
          long d = std::labs(long(tops[k].inner.x) - wb.x) + std::labs(long(tops[k].inner.y) - wb.y) +
                   std::labs(long(tops[k].inner.w) - wb.w) + std::labs(long(tops[k].inner.h) - wb.h);
          if (tops[k].pid == 0) d += 100000;
          if (d < best) {
            best = d;
            match = &tops[k];
            matchAt = k;
          }
        }
        std::vector<Box> above;
        if (match)
          for (size_t k = matchAt + 1; k < tops.size(); ++k) above.push_back(tops[k].box);
        visit(w, 0, match, above, out, budget);
        g_object_unref(w);
      }
      g_object_unref(app);
    }
    g_object_unref(desktop);
  }
  std::lock_guard<std::mutex> l(mu_);
  items_ = std::move(out);
  readAt_ = began;
  walked_ = true;
  walks_++;
  cv_.notify_all();
}

void A11yWalker::visit(AtspiAccessible* node, int depth, const TopWindow* win, const std::vector<Box>& above,
                       std::vector<Item>& out, int& budget) {
  if (depth > kMaxDepth || budget <= 0) return;
  --budget;
  AtspiStateSet* st = atspi_accessible_get_state_set(node);
  bool showing = st && atspi_state_set_contains(st, ATSPI_STATE_SHOWING);
  bool visible = st && atspi_state_set_contains(st, ATSPI_STATE_VISIBLE);
  bool enabled = st && (atspi_state_set_contains(st, ATSPI_STATE_ENABLED) ||
                        atspi_state_set_contains(st, ATSPI_STATE_SENSITIVE));
  bool focused = st && atspi_state_set_contains(st, ATSPI_STATE_FOCUSED);
  bool defunct = st && atspi_state_set_contains(st, ATSPI_STATE_DEFUNCT);
  if (st) g_object_unref(st);
  // What is not showing is not on the screen, and neither is anything inside it.
  if (!showing || !visible || defunct) return;
  AtspiRole role = atspi_accessible_get_role(node, nullptr);
  Box b;
  bool hasBox = false;
  if (AtspiComponent* comp = atspi_accessible_get_component_iface(node)) {
    if (AtspiRect* r = atspi_component_get_extents(comp, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
      // Hidden nodes report INT_MIN corners; nothing real is that far off the screen.
      if (r->x > -100000 && r->y > -100000 && r->width > 0 && r->height > 0 && r->width < 100000 &&
          r->height < 100000) {
        b = {r->x, r->y, r->width, r->height};
        hasBox = true;
      }
      g_free(r);
    }
    g_object_unref(comp);
  }
  if (hasBox) {
    // Clipped to the screen (and to its window, when the window manager knows it).
    int x0 = std::max(b.x, 0), y0 = std::max(b.y, 0);
    int x1 = std::min(b.x + b.w, sw_), y1 = std::min(b.y + b.h, sh_);
    if (win && role != ATSPI_ROLE_FRAME && role != ATSPI_ROLE_WINDOW && role != ATSPI_ROLE_DIALOG) {
      x0 = std::max(x0, win->inner.x), y0 = std::max(y0, win->inner.y);
      x1 = std::min(x1, win->inner.x + win->inner.w), y1 = std::min(y1, win->inner.y + win->inner.h);
    }
    hasBox = x1 > x0 && y1 > y0;
    if (hasBox) b = {x0, y0, x1 - x0, y1 - y0};
  }
  if (hasBox) {
    // Covered by a window stacked above: its centre is what a click would hit.
    int cx = b.x + b.w / 2, cy = b.y + b.h / 2;
    bool covered = false;
    for (auto& a : above)
      if (a.contains(cx, cy)) covered = true;
    if (!covered) {
      std::string name = takeString(atspi_accessible_get_name(node, nullptr));
      std::string value;
      if (AtspiText* t = atspi_accessible_get_text_iface(node)) {
        int n = atspi_text_get_character_count(t, nullptr);
        if (role == ATSPI_ROLE_TEXT || role == ATSPI_ROLE_ENTRY || role == ATSPI_ROLE_PASSWORD_TEXT ||
            role == ATSPI_ROLE_SPIN_BUTTON || role == ATSPI_ROLE_COMBO_BOX || role == ATSPI_ROLE_TERMINAL ||
            role == ATSPI_ROLE_DOCUMENT_TEXT || role == ATSPI_ROLE_PARAGRAPH || name.empty())
          value = takeString(atspi_text_get_text(t, 0, std::min(n, 4000), nullptr));
        g_object_unref(t);
      }
      if (value.empty())
        if (AtspiValue* v = atspi_accessible_get_value_iface(node)) {
          value = strf("%g", atspi_value_get_current_value(v, nullptr));
          g_object_unref(v);
        }
      if (role == ATSPI_ROLE_PASSWORD_TEXT) value.clear();
      std::string roleName = takeString(atspi_accessible_get_role_name(node, nullptr));
      bool container = roleIsContainer(role) || (name.empty() && value.empty() &&
                                                 (role == ATSPI_ROLE_UNKNOWN || role == ATSPI_ROLE_EXTENDED));
      Item it;
      it.container = container;
      it.j = {{"name", name}, {"role", roleName}, {"value", value}, {"x", b.x}, {"y", b.y}, {"w", b.w},
              {"h", b.h}, {"enabled", enabled}, {"focus", focused}, {"src", "atspi"}};
      out.push_back(std::move(it));
    }
  }
  int n = atspi_accessible_get_child_count(node, nullptr);
  // Huge tables and documents: the first rows are enough to act on.
  for (int i = 0; i < n && i < 2000 && budget > 0; ++i) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(node, i, nullptr);
    if (!c) continue;
    visit(c, depth + 1, win, above, out, budget);
    g_object_unref(c);
  }
}

// ---- the display ----

class X11Source : public ScreenSource {
 public:
  X11Source() = default;
  ~X11Source() override;
  std::string open(const std::string& display, const std::string& cookieFile);

  int width() const override { return w_; }
  int height() const override { return h_; }
  uint64_t version() const override { return version_.load(); }
  std::vector<uint8_t> renderRGB() override {
    std::vector<uint8_t> out;
    renderInto(out);
    return out;
  }
  void renderInto(std::vector<uint8_t>& out) override;
  void applyInput(const json& ev) override;
  void tick() override;
  json elements(bool all, bool, int max) const override { return walker_ ? walker_->answer(all, max) : json(); }
  std::string cursorShape() const override {
    std::lock_guard<std::mutex> l(cursorMu_);
    return shape_;
  }
  int cursorX() const override { return cx_.load(); }
  int cursorY() const override { return cy_.load(); }
  void setChangeHandler(std::function<void()> f) override {
    std::lock_guard<std::mutex> l(changeMu_);
    onChange_ = std::move(f);
  }
  bool hasClipboard() const override { return true; }
  void setClipboard(const std::string& text) override;
  std::optional<std::string> clipboard() override;

 private:
  void changed(bool screen);
  void eventLoop();
  void inputLoop();
  void wakeEvents() {
    char c = 1;
    [[maybe_unused]] auto r = write(wakePipe_[1], &c, 1);
  }
  void handleSelectionRequest(const XSelectionRequestEvent& e);
  void finishClipRead(const XSelectionEvent& e);
  // Input thread only.
  void doInput(const json& ev);
  void pointerTo(const json& ev);
  void key(KeySym ks, bool down);
  void typeText(const std::string& s);
  void typeCodePoint(uint32_t cp);

  std::string display_;
  int w_ = 0, h_ = 0;
  std::atomic<uint64_t> version_{1};
  std::atomic<bool> stop_{false};

  // Capture (the host's strand).
  Display* cap_ = nullptr;
  XImage* img_ = nullptr;
  XShmSegmentInfo shm_{};
  bool useShm_ = false;

  // Events: damage, cursor, clipboard.
  Display* ev_ = nullptr;
  Window owner_ = 0;
  Damage damage_ = 0;
  int damageBase_ = 0, fixesBase_ = 0;
  Atom clipboard_ = 0, utf8_ = 0, targets_ = 0, textAtom_ = 0, textPlain_ = 0, incr_ = 0, prop_ = 0;
  std::thread evThread_;
  int wakePipe_[2] = {-1, -1};
  mutable std::mutex clipMu_;
  std::condition_variable clipCv_;
  std::string clipText_;           // what this device serves while it owns CLIPBOARD
  bool clipOwnWanted_ = false;     // a new text to take ownership for
  bool clipOwned_ = false;
  uint64_t clipReq_ = 0, clipDone_ = 0;  // read requests asked for / answered
  bool clipReading_ = false;
  Atom clipReadTarget_ = 0;
  Clock::time_point clipReadSince_{};
  std::optional<std::string> clipResult_;

  // Cursor. Applications that ask for a cursor by its old font name ("watch") get the theme's
  // picture without a name: those are told apart by their pictures.
  struct KnownCursor {
    std::string name;
    int w, h;
    std::vector<uint32_t> px;
  };
  std::vector<KnownCursor> known_;
  std::map<unsigned long, std::string> bySerial_;
  void loadKnownCursors();
  std::string cursorName(const char* name);
  mutable std::mutex cursorMu_;
  std::string shape_ = "default";
  std::atomic<int> cx_{0}, cy_{0};

  // Input.
  Display* in_ = nullptr;
  std::thread inThread_;
  std::mutex inMu_;
  std::condition_variable inCv_;
  std::deque<json> inQueue_;
  std::vector<KeyCode> spare_;        // keycodes without symbols, used for characters the map lacks
  std::map<KeySym, KeyCode> mapped_;  // what each spare keycode types now
  size_t nextSpare_ = 0;
  struct Use {
    uint64_t version;  // the screen's version when the key was pressed
    Clock::time_point at;
  };
  std::map<KeyCode, Use> lastUse_;
  std::vector<KeyCode> held_;

  std::mutex changeMu_;
  std::function<void()> onChange_;
  std::unique_ptr<A11yWalker> walker_;
};

X11Source::~X11Source() {
  stop_ = true;
  inCv_.notify_all();
  if (wakePipe_[1] >= 0) wakeEvents();
  if (inThread_.joinable()) inThread_.join();
  if (evThread_.joinable()) evThread_.join();
  walker_.reset();
  if (in_) {
    for (KeyCode k : held_) XTestFakeKeyEvent(in_, k, False, 0);
    XCloseDisplay(in_);
  }
  if (ev_) XCloseDisplay(ev_);
  if (cap_) {
    if (img_) {
      if (useShm_) XShmDetach(cap_, &shm_);
      XDestroyImage(img_);
      if (useShm_) shmdt(shm_.shmaddr);
    }
    XCloseDisplay(cap_);
  }
  for (int fd : wakePipe_)
    if (fd >= 0) close(fd);
}

std::string X11Source::open(const std::string& display, const std::string& cookieFile) {
  static std::once_flag once;
  std::call_once(once, [] {
    XInitThreads();
    XSetErrorHandler(xError);
    XSetIOErrorHandler(xIoError);
  });
  display_ = display;
  cap_ = openDisplay(display, cookieFile);
  ev_ = cap_ ? openDisplay(display, cookieFile) : nullptr;
  in_ = ev_ ? openDisplay(display, cookieFile) : nullptr;
  if (!in_) return "cannot open X display " + display;
  int scr = DefaultScreen(cap_);
  w_ = DisplayWidth(cap_, scr);
  h_ = DisplayHeight(cap_, scr);
  int evb, erb, maj, min;
  if (!XTestQueryExtension(in_, &evb, &erb, &maj, &min)) return "the X display lacks XTEST";
  if (!XDamageQueryExtension(ev_, &damageBase_, &erb)) return "the X display lacks DAMAGE";
  if (!XFixesQueryExtension(ev_, &fixesBase_, &erb)) return "the X display lacks XFIXES";
  XFixesQueryVersion(ev_, &maj, &min);

  // Capture: one shared-memory image of the root window, made once.
  Visual* vis = DefaultVisual(cap_, scr);
  int depth = DefaultDepth(cap_, scr);
  if (XShmQueryExtension(cap_)) {
    img_ = XShmCreateImage(cap_, vis, depth, ZPixmap, nullptr, &shm_, w_, h_);
    if (img_) {
      shm_.shmid = shmget(IPC_PRIVATE, size_t(img_->bytes_per_line) * img_->height, IPC_CREAT | 0600);
      shm_.shmaddr = shm_.shmid >= 0 ? static_cast<char*>(shmat(shm_.shmid, nullptr, 0)) : reinterpret_cast<char*>(-1);
      if (shm_.shmaddr != reinterpret_cast<char*>(-1)) {
        img_->data = shm_.shmaddr;
        shm_.readOnly = False;
        useShm_ = XShmAttach(cap_, &shm_);
        XSync(cap_, False);
      }
      // Removed now: the segment goes away when both ends have detached, even after a crash.
      if (shm_.shmid >= 0) shmctl(shm_.shmid, IPC_RMID, nullptr);
      if (!useShm_) {
        if (shm_.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm_.shmaddr);
        img_->data = nullptr;
        XDestroyImage(img_);
        img_ = nullptr;
      }
    }
  }
  if (!useShm_) logLine("x11: MIT-SHM unavailable on " + display + "; capturing with XGetImage");

  // Events: damage on the root window, cursor changes, and a window that owns the clipboard.
  Window root = DefaultRootWindow(ev_);
  damage_ = XDamageCreate(ev_, root, XDamageReportNonEmpty);
  XFixesSelectCursorInput(ev_, root, XFixesDisplayCursorNotifyMask);
  owner_ = XCreateSimpleWindow(ev_, root, -10, -10, 1, 1, 0, 0, 0);
  XSelectInput(ev_, owner_, PropertyChangeMask);
  clipboard_ = XInternAtom(ev_, "CLIPBOARD", False);
  utf8_ = XInternAtom(ev_, "UTF8_STRING", False);
  targets_ = XInternAtom(ev_, "TARGETS", False);
  textAtom_ = XInternAtom(ev_, "TEXT", False);
  textPlain_ = XInternAtom(ev_, "text/plain;charset=utf-8", False);
  incr_ = XInternAtom(ev_, "INCR", False);
  prop_ = XInternAtom(ev_, "ORVIK_CLIP", False);
  loadKnownCursors();
  if (XFixesCursorImage* ci = XFixesGetCursorImage(ev_)) {
    std::string n = ci->name ? ci->name : "";
    XFree(ci);
    shape_ = shapeFromName(cursorName(n.c_str()));
  }
  XSync(ev_, False);
  if (pipe(wakePipe_) != 0) return "pipe failed";

  // Spare keycodes: those the keymap leaves empty.
  int minK = 0, maxK = 0, per = 0;
  XDisplayKeycodes(in_, &minK, &maxK);
  KeySym* map = XGetKeyboardMapping(in_, KeyCode(minK), maxK - minK + 1, &per);
  if (map) {
    for (int k = minK; k <= maxK; ++k) {
      bool empty = true;
      for (int i = 0; i < per; ++i)
        if (map[(k - minK) * per + i] != NoSymbol) empty = false;
      if (empty) spare_.push_back(KeyCode(k));
    }
    XFree(map);
  }
  {
    Window r, c;
    int rx, ry, wx, wy;
    unsigned m;
    if (XQueryPointer(in_, DefaultRootWindow(in_), &r, &c, &rx, &ry, &wx, &wy, &m)) cx_ = rx, cy_ = ry;
  }

  evThread_ = std::thread([this] { eventLoop(); });
  inThread_ = std::thread([this] { inputLoop(); });
  walker_ = std::make_unique<A11yWalker>(display, cookieFile);
  walker_->start();
  return "";
}

void X11Source::changed(bool screen) {
  if (screen && walker_) walker_->dirty();
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> l(changeMu_);
    f = onChange_;
  }
  if (f) f();
}

void X11Source::renderInto(std::vector<uint8_t>& out) {
  out.resize(size_t(w_) * h_ * 3);
  XImage* im = nullptr;
  if (useShm_) {
    if (XShmGetImage(cap_, DefaultRootWindow(cap_), img_, 0, 0, AllPlanes)) im = img_;
  } else {
    im = XGetImage(cap_, DefaultRootWindow(cap_), 0, 0, w_, h_, AllPlanes, ZPixmap);
  }
  if (!im) return;
  const bool fast = im->bits_per_pixel == 32 && im->red_mask == 0xFF0000 && im->green_mask == 0xFF00 &&
                    im->blue_mask == 0xFF && im->byte_order == LSBFirst;
  for (int y = 0; y < h_; ++y) {
    uint8_t* d = &out[size_t(y) * w_ * 3];
    if (fast) {
      const uint8_t* s = reinterpret_cast<const uint8_t*>(im->data) + size_t(y) * im->bytes_per_line;
      for (int x = 0; x < w_; ++x, s += 4, d += 3) d[0] = s[2], d[1] = s[1], d[2] = s[0];
    } else {
      for (int x = 0; x < w_; ++x, d += 3) {
        unsigned long p = XGetPixel(im, x, y);
        auto chan = [p](unsigned long mask) {
          if (!mask) return uint8_t(0);
          int shift = __builtin_ctzl(mask);
          unsigned long v = (p & mask) >> shift, max = mask >> shift;
          return uint8_t(v * 255 / max);
        };
        d[0] = chan(im->red_mask), d[1] = chan(im->green_mask), d[2] = chan(im->blue_mask);
      }
    }
  }
  if (im != img_) XDestroyImage(im);
}

void X11Source::tick() {
  // The pointer moves without telling anyone; asked for while viewers watch.
  Window r, c;
  int rx, ry, wx, wy;
  unsigned m;
  if (XQueryPointer(cap_, DefaultRootWindow(cap_), &r, &c, &rx, &ry, &wx, &wy, &m)) cx_ = rx, cy_ = ry;
}

void X11Source::loadKnownCursors() {
  const char* theme = XcursorGetTheme(ev_);
  int size = XcursorGetDefaultSize(ev_);
  for (const char* name : {"watch", "left_ptr_watch", "xterm", "hand2", "left_ptr", "crosshair", "fleur"}) {
    XcursorImages* imgs = XcursorLibraryLoadImages(name, theme, size);
    if (!imgs) continue;
    for (int i = 0; i < imgs->nimage && i < 128; ++i) {
      XcursorImage* im = imgs->images[i];
      KnownCursor k{name, int(im->width), int(im->height), {}};
      k.px.assign(im->pixels, im->pixels + size_t(im->width) * im->height);
      known_.push_back(std::move(k));
    }
    XcursorImagesDestroy(imgs);
  }
}

// The cursor's name, or when it has none, the name of the theme cursor with its picture.
std::string X11Source::cursorName(const char* name) {
  if (name && *name) return name;
  XFixesCursorImage* ci = XFixesGetCursorImage(ev_);
  if (!ci) return "";
  std::string found;
  if (auto it = bySerial_.find(ci->cursor_serial); it != bySerial_.end()) {
    found = it->second;
  } else {
    const size_t n = size_t(ci->width) * ci->height;
    for (auto& k : known_) {
      if (k.w != ci->width || k.h != ci->height) continue;
      bool same = true;
      for (size_t i = 0; i < n && same; ++i) same = uint32_t(ci->pixels[i]) == k.px[i];
      if (same) {
        found = k.name;
        break;
      }
    }
    if (bySerial_.size() > 512) bySerial_.clear();
    bySerial_[ci->cursor_serial] = found;
  }
  XFree(ci);
  return found;
}

// ---- events thread ----

void X11Source::eventLoop() {
  int xfd = ConnectionNumber(ev_);
  for (;;) {
    if (stop_) break;
    // Requests from other threads: take the clipboard, read it.
    {
      std::unique_lock<std::mutex> l(clipMu_);
      if (clipOwnWanted_) {
        clipOwnWanted_ = false;
        XSetSelectionOwner(ev_, clipboard_, owner_, CurrentTime);
        clipOwned_ = XGetSelectionOwner(ev_, clipboard_) == owner_;
      }
      if (clipReq_ > clipDone_ && !clipReading_) {
        if (clipOwned_) {
          clipResult_ = clipText_;
          clipDone_ = clipReq_;
          clipCv_.notify_all();
        } else if (XGetSelectionOwner(ev_, clipboard_) == 0) {
          clipResult_ = std::string();
          clipDone_ = clipReq_;
          clipCv_.notify_all();
        } else {
          clipReading_ = true;
          clipReadTarget_ = utf8_;
          clipReadSince_ = Clock::now();
          XDeleteProperty(ev_, owner_, prop_);
          XConvertSelection(ev_, clipboard_, utf8_, prop_, owner_, CurrentTime);
        }
      }
      if (clipReading_ && Clock::now() - clipReadSince_ > kClipWait) {
        clipReading_ = false;
        clipResult_ = std::nullopt;
        clipDone_ = clipReq_;
        clipCv_.notify_all();
      }
    }
    XFlush(ev_);
    while (XPending(ev_) > 0) {
      XEvent e;
      XNextEvent(ev_, &e);
      if (e.type == damageBase_ + XDamageNotify) {
        // Everything reported so far is taken; the next drawing reports anew.
        XDamageSubtract(ev_, damage_, 0, 0);
        version_++;
        changed(true);
      } else if (e.type == fixesBase_ + XFixesCursorNotify) {
        auto& ce = reinterpret_cast<XFixesCursorNotifyEvent&>(e);
        std::string name;
        if (ce.cursor_name) {
          char* n = XGetAtomName(ev_, ce.cursor_name);
          if (n) name = n, XFree(n);
        }
        std::string shape = shapeFromName(cursorName(name.c_str()));
        bool differs;
        {
          std::lock_guard<std::mutex> l(cursorMu_);
          differs = shape != shape_;
          shape_ = shape;
        }
        // An animated cursor reports every picture: only a new shape is news.
        if (differs) changed(false);
      } else if (e.type == SelectionRequest) {
        handleSelectionRequest(e.xselectionrequest);
      } else if (e.type == SelectionClear) {
        std::lock_guard<std::mutex> l(clipMu_);
        if (e.xselectionclear.selection == clipboard_) clipOwned_ = false;
      } else if (e.type == SelectionNotify) {
        finishClipRead(e.xselection);
      }
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {wakePipe_[0], POLLIN, 0}};
    // Short while a clipboard read is outstanding (its deadline), otherwise until woken.
    int timeout = clipReading_ ? 50 : 1000;
    if (poll(fds, 2, timeout) > 0 && (fds[1].revents & POLLIN)) {
      char buf[64];
      [[maybe_unused]] auto r = read(wakePipe_[0], buf, sizeof buf);
    }
  }
}

void X11Source::handleSelectionRequest(const XSelectionRequestEvent& r) {
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = r.display;
  reply.requestor = r.requestor;
  reply.selection = r.selection;
  reply.target = r.target;
  reply.time = r.time;
  reply.property = 0;
  Atom prop = r.property ? r.property : r.target;  // obsolete clients leave the property out
  std::string text;
  bool owned;
  {
    std::lock_guard<std::mutex> l(clipMu_);
    owned = clipOwned_ && r.selection == clipboard_;
    text = clipText_;
  }
  if (owned) {
    if (r.target == targets_) {
      Atom list[] = {targets_, utf8_, XA_STRING, textAtom_, textPlain_};
      XChangeProperty(ev_, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 5);
      reply.property = prop;
    } else if (r.target == utf8_ || r.target == textAtom_ || r.target == textPlain_) {
      XChangeProperty(ev_, r.requestor, prop, r.target == textAtom_ ? utf8_ : r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(text.data()), int(text.size()));
      reply.property = prop;
    } else if (r.target == XA_STRING) {
      // Latin-1 as STRING demands; other characters become '?'.
      std::string latin;
      for (uint32_t cp : codePoints(text)) latin.push_back(cp < 256 ? char(cp) : '?');
      XChangeProperty(ev_, r.requestor, prop, XA_STRING, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(latin.data()), int(latin.size()));
      reply.property = prop;
    }
  }
  XSendEvent(ev_, r.requestor, False, 0, reinterpret_cast<XEvent*>(&reply));
  XFlush(ev_);
}

void X11Source::finishClipRead(const XSelectionEvent& e) {
  std::unique_lock<std::mutex> l(clipMu_);
  if (!clipReading_ || e.selection != clipboard_) return;
  if (e.property == 0) {
    // The owner cannot give UTF-8: ask once more for plain STRING.
    if (clipReadTarget_ == utf8_) {
      clipReadTarget_ = XA_STRING;
      XConvertSelection(ev_, clipboard_, XA_STRING, prop_, owner_, CurrentTime);
      return;
    }
    clipReading_ = false;
    clipResult_ = std::string();
    clipDone_ = clipReq_;
    clipCv_.notify_all();
    return;
  }
  Atom type = 0;
  int format = 0;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(ev_, owner_, prop_, 0, long(kMaxClip / 4), True, AnyPropertyType, &type, &format, &n, &after,
                         &data) == 0 &&
      data) {
    if (type != incr_ && format == 8) out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  // Texts too large for one property come in pieces (INCR); they are beyond what the device
  // hands on, so only the first part is kept.
  if (type == XA_STRING) {
    std::string u;
    for (unsigned char c : out) {
      if (c < 0x80) u.push_back(char(c));
      else u.push_back(char(0xC0 | (c >> 6))), u.push_back(char(0x80 | (c & 0x3F)));
    }
    out = u;
  }
  clipReading_ = false;
  clipResult_ = out;
  clipDone_ = clipReq_;
  clipCv_.notify_all();
}

void X11Source::setClipboard(const std::string& text) {
  {
    std::lock_guard<std::mutex> l(clipMu_);
    clipText_ = text.substr(0, kMaxClip);
    clipOwnWanted_ = true;
  }
  wakeEvents();
}

std::optional<std::string> X11Source::clipboard() {
  std::unique_lock<std::mutex> l(clipMu_);
  uint64_t mine = ++clipReq_;
  l.unlock();
  wakeEvents();
  l.lock();
  if (!clipCv_.wait_for(l, kClipWait + std::chrono::milliseconds(500), [&] { return clipDone_ >= mine; }))
    return std::nullopt;
  return clipResult_;
}

// ---- input thread ----

void X11Source::applyInput(const json& ev) {
  {
    std::lock_guard<std::mutex> l(inMu_);
    if (inQueue_.size() >= kMaxQueuedInput) {
      logLine("x11: input queue full; event dropped");
      return;
    }
    inQueue_.push_back(ev);
  }
  inCv_.notify_one();
}

void X11Source::inputLoop() {
  for (;;) {
    json ev;
    {
      std::unique_lock<std::mutex> l(inMu_);
      inCv_.wait(l, [&] { return stop_ || !inQueue_.empty(); });
      if (stop_) return;
      ev = std::move(inQueue_.front());
      inQueue_.pop_front();
    }
    try {
      doInput(ev);
    } catch (const std::exception& e) {
      logLine(std::string("x11 input: ") + e.what());
    }
    XSync(in_, False);
  }
}

void X11Source::pointerTo(const json& ev) {
  auto x = ev.find("x"), y = ev.find("y");
  if (x == ev.end() && y == ev.end()) return;
  int px = cx_.load(), py = cy_.load();
  if (x != ev.end() && x->is_number()) px = int(std::clamp(x->get<double>(), 0.0, double(w_ - 1)));
  if (y != ev.end() && y->is_number()) py = int(std::clamp(y->get<double>(), 0.0, double(h_ - 1)));
  XTestFakeMotionEvent(in_, -1, px, py, CurrentTime);
  cx_ = px, cy_ = py;
}

void X11Source::doInput(const json& ev) {
  auto t = ev.value("t", std::string());
  auto num = [&](const char* k, double def) {
    auto it = ev.find(k);
    return it != ev.end() && it->is_number() ? it->get<double>() : def;
  };
  if (t == "mm") {
    pointerTo(ev);
  } else if (t == "md" || t == "mu") {
    pointerTo(ev);
    // The protocol numbers buttons as the web does (0 left, 1 middle, 2 right, 3 back, 4 forward).
    static const unsigned kButtons[] = {1, 2, 3, 8, 9};
    int b = int(num("b", 0));
    if (b < 0 || b > 4) return;
    XTestFakeButtonEvent(in_, kButtons[b], t == "md", CurrentTime);
  } else if (t == "wh") {
    pointerTo(ev);
    auto notches = [](double v) { return int(std::clamp(std::lround(v), -100L, 100L)); };
    int dy = notches(num("dy", 0)), dx = notches(num("dx", 0));
    for (int i = 0; i < std::abs(dy); ++i) {
      unsigned b = dy > 0 ? 5 : 4;
      XTestFakeButtonEvent(in_, b, True, CurrentTime);
      XTestFakeButtonEvent(in_, b, False, CurrentTime);
    }
    for (int i = 0; i < std::abs(dx); ++i) {
      unsigned b = dx > 0 ? 7 : 6;
      XTestFakeButtonEvent(in_, b, True, CurrentTime);
      XTestFakeButtonEvent(in_, b, False, CurrentTime);
    }
  } else if (t == "kd" || t == "ku") {
    std::string code = ev.value("code", std::string());
    auto& names = keyNames();
    KeySym ks = NoSymbol;
    if (auto it = names.find(code); it != names.end()) ks = XStringToKeysym(it->second);
    else if (code.size() == 1) ks = keysymFor(uint8_t(code[0]));
    if (ks != NoSymbol) key(ks, t == "kd");
  } else if (t == "text") {
    typeText(ev.value("s", std::string()));
  }
  // "cad" has no meaning on an X display: it is recorded by the device and nothing more.
}

void X11Source::key(KeySym ks, bool down) {
  KeyCode kc = XKeysymToKeycode(in_, ks);
  if (!kc) return;
  XTestFakeKeyEvent(in_, kc, down, CurrentTime);
  if (down) held_.push_back(kc);
  else held_.erase(std::remove(held_.begin(), held_.end(), kc), held_.end());
}

void X11Source::typeText(const std::string& s) {
  for (uint32_t cp : codePoints(s)) {
    if (stop_) return;
    typeCodePoint(cp);
  }
}

void X11Source::typeCodePoint(uint32_t cp) {
  using namespace std::chrono_literals;
  auto tap = [&](KeyCode kc, bool shift) {
    KeyCode sh = shift ? XKeysymToKeycode(in_, XK_Shift_L) : 0;
    if (sh) XTestFakeKeyEvent(in_, sh, True, CurrentTime);
    XTestFakeKeyEvent(in_, kc, True, CurrentTime);
    XTestFakeKeyEvent(in_, kc, False, CurrentTime);
    if (sh) XTestFakeKeyEvent(in_, sh, False, CurrentTime);
    XSync(in_, False);
  };
  if (cp == '\n' || cp == '\r') {
    if (cp == '\n') tap(XKeysymToKeycode(in_, XK_Return), false);
    return;
  }
  if (cp == '\t') return tap(XKeysymToKeycode(in_, XK_Tab), false);
  if (cp < 0x20 || cp == 0x7F) return;
  KeySym ks = keysymFor(cp);
  // A key of the current map that gives the character on its first or second level.
  if (auto it = mapped_.find(ks); it == mapped_.end()) {
    KeyCode kc = XKeysymToKeycode(in_, ks);
    if (kc) {
      if (XkbKeycodeToKeysym(in_, kc, 0, 0) == ks) return tap(kc, false);
      if (XkbKeycodeToKeysym(in_, kc, 0, 1) == ks) return tap(kc, true);
    }
  } else {
    // Still on the spare keycode it was given earlier: no new mapping needed.
    tap(it->second, false);
    lastUse_[it->second] = {version_.load(), Clock::now()};
    return;
  }
  if (spare_.empty()) return;
  // A spare keycode gets the character. Keycodes are taken in turn, so that a client that has
  // not yet read the new keyboard map when it looks up an earlier key press still finds the
  // earlier character there; after each change the client is given time to read the map.
  KeyCode kc = spare_[nextSpare_++ % spare_.size()];
  // A client reads the keyboard map when it gets to a key press, not when the press was made:
  // a client that is behind (the first character of a new script makes it load a font) would
  // read a keycode given away since. A keycode gets a new character only once the screen has
  // changed after its last press and 1.5 s have passed (3 s at most): with every spare keycode
  // in turn, characters outside the map go at up to a dozen a second.
  if (auto u = lastUse_.find(kc); u != lastUse_.end()) {
    const auto soonest = u->second.at + 1500ms, latest = u->second.at + 3000ms;
    while (!stop_ && Clock::now() < latest && (Clock::now() < soonest || version_.load() <= u->second.version))
      std::this_thread::sleep_for(5ms);
  }
  for (auto it = mapped_.begin(); it != mapped_.end();)
    it = it->second == kc ? mapped_.erase(it) : std::next(it);
  KeySym syms[2] = {ks, ks};
  XChangeKeyboardMapping(in_, kc, 2, syms, 1);
  XSync(in_, False);
  mapped_[ks] = kc;
  std::this_thread::sleep_for(25ms);
  tap(kc, false);
  lastUse_[kc] = {version_.load(), Clock::now()};
  std::this_thread::sleep_for(5ms);
}

}  // namespace

bool validX11Display(const std::string& d) {
  if (d.size() < 2 || d.size() > 12 || d[0] != ':') return false;
  size_t i = 1, digits = 0;
  while (i < d.size() && std::isdigit(static_cast<unsigned char>(d[i]))) ++i, ++digits;
  if (digits == 0) return false;
  if (i == d.size()) return true;
  if (d[i] != '.') return false;
  size_t j = i + 1;
  while (j < d.size() && std::isdigit(static_cast<unsigned char>(d[j]))) ++j;
  return j == d.size() && j > i + 1;
}

Result<std::shared_ptr<ScreenSource>> openX11Source(const std::string& display, const std::string& cookieFile) {
  if (!validX11Display(display)) return Error("\"x11\" must be a local display such as \":1\"");
  auto s = std::make_shared<X11Source>();
  std::string err = s->open(display, cookieFile);
  if (!err.empty()) return Error(err);
  return std::shared_ptr<ScreenSource>(std::move(s));
}

}  // namespace orvik::sim
