/*
 * Simulates a device's screen: lays out a fixed set of widgets for the configured size and
 * platform, reacts to JSON input events, and gives out the result as pixels or as a list of UI
 * elements. The constructor paints the wallpaper and runs layout once; after that widgets keep
 * their indices, and focus, pressed, field, list and work refer to them by index. Input goes
 * through apply and hit to the state changes, which raise version; renderRGB redraws only when
 * version has moved on. The busy period ends only through tick, so tick must be called regularly.
 */
#include "sim/screen.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/text.h"
#include "sim/font.h"
#include "sim/screen_canvas.h"

namespace orvik::sim {
namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// The order is the index into Vocabulary::roles, so a new kind needs a role at the same position
// in each of the four tables below.
enum class Kind { Desktop, Window, Title, Label, Field, Button, Status, List, Item };

// The role each kind of widget has in the accessibility vocabulary of each platform family.
struct Vocabulary {
  const char* src;
  const char* roles[9];  // indexed by Kind
};
constexpr Vocabulary kUia{"uia", {"pane", "window", "title bar", "text", "edit", "button", "text", "list", "list item"}};
constexpr Vocabulary kA11y{"a11y",
                           {"android.widget.FrameLayout", "android.widget.FrameLayout", "android.widget.TextView",
                            "android.widget.TextView", "android.widget.EditText", "android.widget.Button",
                            "android.widget.TextView", "android.widget.ListView", "android.widget.TextView"}};
constexpr Vocabulary kAx{"ax", {"AXGroup", "AXWindow", "AXStaticText", "AXStaticText", "AXTextField", "AXButton",
                                "AXStaticText", "AXList", "AXCell"}};
constexpr Vocabulary kAtspi{"atspi", {"desktop frame", "frame", "label", "label", "text", "push button", "label",
                                      "list", "list item"}};

struct Widget {
  Kind kind;
  std::string name;
  Rect r;
  std::string says;  // what the status label shows after a click ("" = nothing)
  bool enabled = true;
};

// What the pointer is over: a widget, or one row of the list.
struct Target {
  int widget = -1;
  int item = -1;  // list row number (0-based over all rows) when widget is the list
  bool valid() const { return widget >= 0; }
  bool operator==(const Target&) const = default;
};

// Em size of all text. tesseract (psm 6 and 11) reads it reliably; at some larger sizes it
// drops a word's last thin letter ("Cance").
constexpr int kTextPx = 24;
constexpr int kListRows = 20;
constexpr int kRowH = 36;
constexpr size_t kFieldMax = 200;  // code points the field keeps
constexpr int kMaxSide = 4096;     // a configured size is clamped so a typo cannot eat the memory
constexpr char kWork[] = "Work";

const Rgb kInk{26, 26, 26}, kGreyInk{140, 140, 140}, kBlue{47, 111, 214}, kWhite{255, 255, 255};

// Places widgets left to right, wrapping to a new row when one no longer fits.
struct Flow {
  Rect area;
  int x, y, rowH = 0, gap = 16;
  explicit Flow(Rect a) : area(a), x(a.x), y(a.y) {}
  int left() const { return area.x + area.w - x; }
  void newline() {
    // Nothing was placed in this row yet, so repeated calls leave no blank rows.
    if (x == area.x) return;
    x = area.x, y += rowH + gap, rowH = 0;
  }
  Rect place(int w, int h) {
    // A widget wider than the whole area still gets a rectangle at the start of a row; Impl::add
    // then refuses it for not fitting.
    if (x > area.x && w > left()) newline();
    Rect r{x, y, w, h};
    x += w + gap, rowH = std::max(rowH, h);
    return r;
  }
};

int numberOr(const json& ev, const char* key, int def) {
  auto it = ev.find(key);
  if (it == ev.end() || !it->is_number()) return def;
  // Clamped before the conversion, because turning a double outside int's range into an int is
  // undefined. A value of -2.7 becomes -2.
  return int(std::clamp(it->get<double>(), -1e9, 1e9));  // truncates toward zero
}

std::string textOr(const json& ev, const char* key) {
  auto it = ev.find(key);
  return it != ev.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

struct Screen::Impl {
  ScreenConfig cfg;
  int w, h;
  bool phone;
  const Vocabulary* vocab;
  TextPainter text;
  Canvas wallpaper;  // depends only on the size: drawn once
  std::vector<Widget> widgets;  // in element order; the list's rows are derived from listTop
  // Indices into widgets; -1 means the widget did not fit and does not exist, so code using them
  // has to allow for that.
  int field = -1, list = -1, work = -1;
  int visibleRows = 0;

  // State. Anything that changes the picture goes through changed().
  std::string typed, statusText = "Ready";
  int focus = -1, selected = -1, listTop = 0;
  Target pressed;
  bool busy = false;
  Clock::time_point busyEnd;
  int cx = 0, cy = 0;
  // They start unequal so that the first renderRGB draws.
  uint64_t version = 1, drawnVersion = 0;
  Canvas picture;

  explicit Impl(const ScreenConfig& c)
      : cfg(c),
        w(std::clamp(c.width, 64, kMaxSide)),
        h(std::clamp(c.height, 64, kMaxSide)),
        phone(c.platform == "android" || c.platform == "ios") {
    // A platform not named here, "windows" included, gets the uia vocabulary.
    vocab = c.platform == "android"                                               ? &kA11y
            : c.platform == "ios" || c.platform == "mac" || c.platform == "macos" ? &kAx
            : c.platform == "linux"                                               ? &kAtspi
                                                                                  : &kUia;
    cx = w / 2, cy = h / 2;
    paintWallpaper();
    layout();
    // Needs layout to have run. Without a field this is -1, which means no focus.
    focus = field;
  }

  void changed() { ++version; }

  // ---- layout ----

  int add(Kind k, std::string name, Rect r, const Rect& within, std::string says = {}, bool enabled = true) {
    if (r.w <= 0 || r.h <= 0 || !r.inside(within)) return -1;  // what does not fit is neither drawn nor listed
    widgets.push_back({k, std::move(name), r, std::move(says), enabled});
    return int(widgets.size()) - 1;
  }

  void layout() {
    Rect screen{0, 0, w, h};
    int titleH = phone ? 64 : 44;
    // At 1280x800 the desktop window is 1000x640 at (140, 80), and its content area below is
    // 952x548 at (164, 148).
    Rect win = phone ? Rect{0, 28, w, h - 28}
                     : Rect{(w - std::min(1000, w - 40)) / 2, (h - std::min(640, h - 40)) / 2,
                            std::min(1000, w - 40), std::min(640, h - 40)};
    if (!phone) add(Kind::Desktop, "Desktop", screen, screen);
    int window = add(Kind::Window, "Orvik Sample", win, screen);
    add(Kind::Title, "Orvik Sample", {win.x + 1, win.y + 1, win.w - 2, titleH}, screen);
    Rect content{win.x + 24, win.y + titleH + 24, win.w - 48, win.h - titleH - 48};
    Flow f(content);

    add(Kind::Label, "Name:", f.place(text.width("Name:", kTextPx) + 8, 48), content);
    // With under 160 pixels left beside the label, the field gets a row of its own.
    if (f.left() < 160) f.newline();
    field = add(Kind::Field, "Name", f.place(std::min(520, f.left()), 48), content);
    f.newline();
    auto button = [&](const char* name, const char* says, bool enabled = true) {
      return add(Kind::Button, name, f.place(std::max(120, text.width(name, kTextPx) + 48), 52), content, says,
                 enabled);
    };
    button("OK", "Clicked OK");
    button("Cancel", "Cancelled");
    button("Save", "Saved");
    button("Save as…", "Saved as copy");
    // The one button whose index is kept, because enabled and activate treat it specially.
    work = button(kWork, "Working…");
    f.newline();
    button("保存する", "保存しました");
    button("Delete", "", false);  // never enabled: agents must see a disabled element too
    f.newline();
    // The name is empty because draw and elements show statusText in its place.
    add(Kind::Status, "", f.place(content.w, 44), content);
    f.newline();
    add(Kind::Label, "日本語のテキスト", f.place(text.width("日本語のテキスト", kTextPx) + 8, 44), content);
    f.newline();
    visibleRows = phone ? 4 : 5;
    // The 4 extra pixels are the 2 pixel margin above and below the rows that rowRect leaves: 5
    // rows make 5 * 36 + 4 = 184.
    list = add(Kind::List, "Items", f.place(std::min(320, content.w), visibleRows * kRowH + 4), content);
    // The phone's app is a sheet as tall as its content, so the textured wallpaper below it
    // gives template search something to find on this screen too.
    if (phone && window >= 0) widgets[window].r.h = std::min(win.h, f.y + f.rowH + 24 - win.y);
  }

  // ---- hit testing and rows ----

  Rect rowRect(int visibleIndex) const {
    const Rect& l = widgets[list].r;
    return {l.x + 2, l.y + 2 + visibleIndex * kRowH, l.w - 4, kRowH};
  }
  static std::string rowName(int row) { return "Item " + std::to_string(row + 1); }

  Target hit(int x, int y) const {
    // Runs backwards because later widgets are drawn over earlier ones, so the topmost is found
    // first. The search stops there: a label hides whatever lies beneath it.
    for (int i = int(widgets.size()) - 1; i >= 0; --i) {
      const Widget& wd = widgets[i];
      if (!wd.r.contains(x, y)) continue;
      if (wd.kind == Kind::List)
        for (int v = 0; v < visibleRows; ++v)
          if (rowRect(v).contains(x, y)) return {i, listTop + v};
      // For the list this is reached on its margin, outside the rows; such a click gives it focus
      // but selects nothing.
      if (wd.kind == Kind::Field || wd.kind == Kind::Button || wd.kind == Kind::List) return {i};
      return {};  // labels, the window and the desktop do nothing when clicked
    }
    return {};
  }

  // Also false for index -1, and for the Work button while its busy period runs.
  bool enabled(int i) const { return i >= 0 && widgets[i].enabled && !(i == work && busy); }

  // ---- state changes ----

  void setStatus(std::string s) {
    if (s == statusText) return;
    statusText = std::move(s);
    changed();
  }
  void setFocus(int i) {
    if (i == focus) return;
    focus = i;
    changed();
  }

  void activate(const Target& t) {
    const Widget& wd = widgets[t.widget];
    if (wd.kind == Kind::List && t.item >= 0) {
      if (selected != t.item) selected = t.item, changed();
      setStatus("Selected " + rowName(t.item));
    } else if (wd.kind == Kind::Button && !wd.says.empty()) {
      setStatus(wd.says);
      if (t.widget == work) {
        busy = true;
        // A negative busy_ms counts as 0, so the next tick ends the period.
        busyEnd = Clock::now() + std::chrono::milliseconds(std::max(0, cfg.busy_ms));
        changed();
      }
    }
  }

  // Appends to the field up to kFieldMax code points, counting those already there; skipped
  // characters do not count. With 198 present, "ab\ncd" adds only "a" and "b".
  void type(std::string_view s) {
    size_t count = 0;
    for (size_t i = 0; i < typed.size();) utf8Next(typed, i), ++count;
    bool any = false;
    for (size_t i = 0; i < s.size() && count < kFieldMax;) {
      char32_t c = utf8Next(s, i);
      if (c < 0x20 || c == 0x7f || c == 0xFFFD) continue;  // no pictures for controls or broken bytes
      utf8Append(typed, c), ++count, any = true;
    }
    if (any) changed();
  }

  void backspace() {
    if (typed.empty()) return;
    // UTF-8 continuation bytes have the form 10xxxxxx, so stepping back over them finds the lead
    // byte. For "é" (C3 A9) the cut moves from A9 to C3 and both bytes go.
    size_t cut = typed.size() - 1;
    while (cut > 0 && (uint8_t(typed[cut]) & 0xC0) == 0x80) --cut;  // start of the last code point
    typed.resize(cut);
    changed();
  }

  void scroll(double dy) {
    // Only a wheel event with the pointer over the list scrolls it; apply has already updated cx
    // and cy from the same event.
    if (list < 0 || dy == 0 || !widgets[list].r.contains(cx, cy)) return;
    // The size of dy is limited to 1 to 3 rows and its sign gives the direction: 0.2 moves 1 row,
    // 120 moves 3, and -2.5 moves 2 rows up.
    int rows = int(std::min(3.0, std::max(1.0, std::fabs(dy)))) * (dy > 0 ? 1 : -1);
    // The last possible top row leaves the list full: 20 - 5 = 15 on a desktop.
    int top = std::clamp(listTop + rows, 0, kListRows - visibleRows);
    if (top != listTop) listTop = top, changed();
  }

  void apply(const json& ev) {
    if (!ev.is_object()) return;
    std::string t = textOr(ev, "t");
    // Each event may move the pointer, and a missing coordinate keeps its old value. The pointer
    // is not part of the picture, so moving it leaves version alone.
    cx = std::clamp(numberOr(ev, "x", cx), 0, w - 1);
    cy = std::clamp(numberOr(ev, "y", cy), 0, h - 1);
    if (t == "md" && numberOr(ev, "b", 0) == 0) {
      Target at = hit(cx, cy);
      // Pressing something passive or disabled leaves the focus where it was.
      if (!at.valid() || !enabled(at.widget)) return;
      pressed = at;
      setFocus(at.widget);
      if (widgets[at.widget].kind == Kind::Button) changed();  // drawn pressed
    } else if (t == "mu" && numberOr(ev, "b", 0) == 0) {
      Target was = pressed;
      // Cleared on every left release, so a press can lead to one activation at most.
      pressed = {};
      if (!was.valid()) return;
      if (widgets[was.widget].kind == Kind::Button) changed();  // drawn released
      // A click counts only when the release lands on the same target as the press; dragging off a
      // button cancels it.
      if (hit(cx, cy) == was && enabled(was.widget)) activate(was);
    } else if (t == "wh") {
      auto dy = ev.find("dy");
      scroll(dy != ev.end() && dy->is_number() ? dy->get<double>() : 0);
    } else if (t == "text") {
      type(textOr(ev, "s"));
    } else if (t == "kd") {
      std::string code = textOr(ev, "code");
      if (code == "Backspace") backspace();
      else if (code == "Enter" || code == "NumpadEnter") setStatus("Entered: " + typed);
    }
  }

  void tick() {
    if (!busy || Clock::now() < busyEnd) return;
    busy = false;
    // Needed besides setStatus, which does nothing if the status already reads "Done", while the
    // Work button must still be redrawn as enabled.
    changed();
    setStatus("Done");
  }

  // ---- drawing ----

  void paintWallpaper() {
    wallpaper = Canvas(w, h);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        // x < w and y < h keep each channel within a byte: red runs from 40 to at most 109, green
        // to 169 and blue to 219.
        Rgb c{uint8_t(40 + 70 * x / w), uint8_t(90 + 80 * y / h), uint8_t(150 + 70 * (x + y) / (w + h))};
        wallpaper.set(x, y, c);
        // Covers 40 of every 240 pixels along a line: in the top line x 0 to 39, then 240 to 279.
        // Each line down shifts the bands 2 pixels left.
        if ((x + 2 * y) / 40 % 6 == 0) wallpaper.blend(x, y, kWhite, 40);  // diagonal bands
      }
    // Fixed-seed shapes: the same size always gives the same picture, rich enough in texture
    // for template search to find a unique spot.
    uint32_t seed = 0x2545F491;
    auto rnd = [&seed](int n) {
      // Unsigned arithmetic wraps by definition, so the sequence repeats exactly. The lowest 8
      // bits are shifted out because they vary least in this kind of generator. Each call advances
      // the seed, so an added or removed call changes the shapes after it.
      seed = seed * 1664525u + 1013904223u;
      return int((seed >> 8) % uint32_t(std::max(n, 1)));
    };
    const Rgb palette[] = {{230, 120, 60},  {250, 200, 70}, {90, 180, 110}, {200, 80, 120},
                           {120, 110, 220}, {235, 235, 235}, {40, 60, 90}};
    for (int i = 0; i < 48; ++i) {
      Rgb c = palette[rnd(7)];
      int x = rnd(w), y = rnd(h);
      if (i % 2) {
        wallpaper.disc(x, y, 12 + rnd(60), c);
        wallpaper.disc(x, y, 6 + rnd(8), palette[rnd(7)]);
      } else {
        Rect r{x, y, 24 + rnd(130), 24 + rnd(90)};
        wallpaper.fill(r, c);
        wallpaper.stroke(r, palette[rnd(7)], 3);
      }
    }
  }

  void drawButton(Canvas& c, int i) {
    const Widget& wd = widgets[i];
    bool on = enabled(i), down = pressed.widget == i;
    c.fill(wd.r, !on ? Rgb{230, 230, 230} : down ? Rgb{196, 210, 230} : Rgb{233, 237, 243});
    // A disabled button shows no focus frame, so Work loses its blue frame while busy although
    // focus still points to it.
    if (focus == i && on) c.stroke(wd.r, kBlue, 2);
    else c.stroke(wd.r, on ? Rgb{190, 198, 208} : Rgb{210, 210, 210});
    text.drawIn(c, wd.name, wd.r, -1, kTextPx, on ? kInk : kGreyInk);
  }

  void drawField(Canvas& c, int i) {
    const Widget& wd = widgets[i];
    c.fill(wd.r, kWhite);
    if (focus == i) c.stroke(wd.r, kBlue, 2);
    else c.stroke(wd.r, {138, 148, 163});
    Rect inner{wd.r.x + 10, wd.r.y + 2, wd.r.w - 20, wd.r.h - 4};
    int tw = text.width(typed, kTextPx);
    // The 3 pixels leave room for the caret, a gap of 1 and a width of 2. With 500 pixels inside
    // and text 600 wide, drawing starts 103 pixels left of the inner edge, and the clip to inner
    // hides the start.
    int x = inner.x - std::max(0, tw + 3 - inner.w);  // long text: its end stays in view
    int base = wd.r.y + (wd.r.h - text.ascent(kTextPx) - text.descent(kTextPx)) / 2 + text.ascent(kTextPx);
    text.draw(c, typed, x, base, kTextPx, kInk, inner);
    if (focus == i) c.fill({x + tw + 1, base - text.ascent(kTextPx) + 4, 2, text.ascent(kTextPx)}, kInk);
  }

  void drawList(Canvas& c, int i) {
    const Widget& wd = widgets[i];
    c.fill(wd.r, kWhite);
    c.stroke(wd.r, focus == i ? kBlue : Rgb{138, 148, 163}, focus == i ? 2 : 1);
    for (int v = 0; v < visibleRows; ++v) {
      Rect r = rowRect(v);
      // selected is a row number, so the highlight scrolls with its row and disappears when the
      // row is out of view.
      if (listTop + v == selected) c.fill(r, {207, 224, 250});
      text.drawIn(c, rowName(listTop + v), r, 10, kTextPx, kInk);
    }
  }

  void draw() {
    // Starting from a fresh copy of the wallpaper wipes the previous frame. Widgets are then
    // painted in layout order, so the window must come before what it contains.
    picture = wallpaper;
    if (phone) picture.fill({0, 0, w, 28}, {32, 33, 36});  // the phone's status bar, clock-less
    for (int i = 0; i < int(widgets.size()); ++i) {
      const Widget& wd = widgets[i];
      switch (wd.kind) {
        case Kind::Desktop: break;
        case Kind::Window:
          picture.fill(wd.r, {244, 245, 247});
          picture.stroke(wd.r, {90, 106, 128});
          break;
        case Kind::Title:
          picture.fill(wd.r, {220, 227, 238});
          text.drawIn(picture, wd.name, wd.r, 16, kTextPx, kInk);
          break;
        case Kind::Label: text.drawIn(picture, wd.name, wd.r, 0, kTextPx, kInk); break;
        case Kind::Status: text.drawIn(picture, statusText, wd.r, 0, kTextPx, kInk); break;
        case Kind::Field: drawField(picture, i); break;
        case Kind::Button: drawButton(picture, i); break;
        case Kind::List: drawList(picture, i); break;
        // Rows are never stored as widgets; drawList paints them and elements makes their entries.
        case Kind::Item: break;
      }
    }
    drawnVersion = version;
  }

  // ---- elements ----

  json element(Kind k, const std::string& name, const Rect& r, const std::string& value, bool on, bool focused) const {
    return {{"name", name}, {"role", vocab->roles[int(k)]}, {"value", value}, {"x", r.x}, {"y", r.y}, {"w", r.w},
            {"h", r.h}, {"enabled", on}, {"focus", focused}, {"src", vocab->src}};
  }

  // Containers are listed only when all is set, but the visible list rows always are. A max of
  // zero or less means no limit.
  json elements(bool all, int max) const {
    json items = json::array();
    for (int i = 0; i < int(widgets.size()); ++i) {
      const Widget& wd = widgets[i];
      bool container = wd.kind == Kind::Desktop || wd.kind == Kind::Window || wd.kind == Kind::List;
      if (all || !container) {
        const std::string& name = wd.kind == Kind::Status ? statusText : wd.name;
        items.push_back(element(wd.kind, name, wd.r, i == field ? typed : "", enabled(i),
                                focus == i && wd.kind != Kind::List));
      }
      if (i == list)
        for (int v = 0; v < visibleRows; ++v) {
          items.push_back(element(Kind::Item, rowName(listTop + v), rowRect(v), "", true,
                                  focus == list && selected == listTop + v));
          items.back()["selected"] = selected == listTop + v;  // a list row's selection state
        }
    }
    json notes = json::array();
    if (max > 0 && int(items.size()) > max) {
      // Built before the erase so that it gives the full count: "showing 10 of 14 elements".
      notes.push_back(strf("showing %d of %d elements", max, int(items.size())));
      items.erase(items.begin() + max, items.end());
    }
    return {{"items", items}, {"sources", json::array({vocab->src})}, {"notes", notes}};
  }
};

Screen::Screen(const ScreenConfig& cfg) : impl_(new Impl(cfg)) {}
Screen::~Screen() { delete impl_; }
int Screen::width() const { return impl_->w; }
int Screen::height() const { return impl_->h; }
uint64_t Screen::version() const { return impl_->version; }

std::vector<uint8_t> Screen::renderRGB() {
  // Several changes between two calls cost a single redraw, and an unchanged screen costs only the
  // copy returned.
  if (impl_->drawnVersion != impl_->version) impl_->draw();
  return impl_->picture.px;
}

void Screen::applyInput(const nlohmann::json& ev) { impl_->apply(ev); }
void Screen::tick() { impl_->tick(); }
nlohmann::json Screen::elements(bool all, bool cdp, int max) const { return impl_->elements(all, max); }
std::string Screen::cursorShape() const { return impl_->busy ? "busy" : "default"; }
int Screen::cursorX() const { return impl_->cx; }
int Screen::cursorY() const { return impl_->cy; }

}  // namespace orvik::sim
