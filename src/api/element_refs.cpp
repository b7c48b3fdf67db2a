/*
 * Maps platform role names to one vocabulary and gives UI elements references that last from one
 * listing to the next. The role lookup keeps no state; the reference side keeps a table of
 * remembered boxes, which assign matches against, refreshes and extends, and which find searches
 * by number. A reference can be resolved only after the assign that gave it. The table has no lock
 * of its own, and pointers from find point into it, so the next assign may invalidate them.
 */
#include "api/element_refs.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "core/text.h"

namespace orvik::api {

namespace {

// Keys must be lower case, because normalRole lowers its input before the lookup and a key with a
// capital would never match. If a key is entered twice, the first entry wins without any warning.
// The map is built on the first call and only read afterwards.
const std::map<std::string, std::string, std::less<>>& roleTable() {
  static const std::map<std::string, std::string, std::less<>> t = {
      // Android widget classes
      {"android.widget.button", "button"},
      {"android.widget.imagebutton", "button"},
      {"android.widget.textview", "text"},
      {"android.widget.edittext", "textbox"},
      {"android.widget.autocompletetextview", "textbox"},
      {"android.widget.checkbox", "checkbox"},
      {"android.widget.checkedtextview", "checkbox"},
      {"android.widget.radiobutton", "radio"},
      {"android.widget.switch", "switch"},
      {"android.widget.togglebutton", "switch"},
      {"android.widget.spinner", "combobox"},
      {"android.widget.seekbar", "slider"},
      {"android.widget.progressbar", "progressbar"},
      {"android.widget.imageview", "image"},
      {"android.widget.listview", "list"},
      {"android.widget.gridview", "list"},
      {"androidx.recyclerview.widget.recyclerview", "list"},
      {"android.widget.scrollview", "group"},
      {"android.widget.framelayout", "group"},
      {"android.widget.linearlayout", "group"},
      {"android.widget.relativelayout", "group"},
      {"android.view.viewgroup", "group"},
      {"android.view.view", "group"},
      {"android.webkit.webview", "document"},
      {"android.widget.tabwidget", "tablist"},
      // UI Automation control types
      {"pane", "group"},
      {"group", "group"},
      {"window", "window"},
      {"title bar", "titlebar"},
      {"text", "text"},
      {"edit", "textbox"},
      {"button", "button"},
      {"split button", "button"},
      {"list", "list"},
      {"list item", "listitem"},
      {"data item", "listitem"},
      {"check box", "checkbox"},
      {"radio button", "radio"},
      {"combo box", "combobox"},
      {"menu", "menu"},
      {"menu bar", "menubar"},
      {"menu item", "menuitem"},
      {"hyperlink", "link"},
      {"tab", "tablist"},
      {"tab item", "tab"},
      {"image", "image"},
      {"document", "document"},
      {"tool bar", "toolbar"},
      {"tree", "tree"},
      {"tree item", "treeitem"},
      {"slider", "slider"},
      {"progress bar", "progressbar"},
      {"scroll bar", "scrollbar"},
      {"status bar", "status"},
      // AT-SPI roles (those not above)
      {"desktop frame", "desktop"},
      {"frame", "window"},
      {"dialog", "dialog"},
      {"label", "text"},
      {"entry", "textbox"},
      {"password text", "textbox"},
      {"push button", "button"},
      {"toggle button", "switch"},
      {"page tab", "tab"},
      {"page tab list", "tablist"},
      {"link", "link"},
      {"icon", "image"},
      {"panel", "group"},
      {"filler", "group"},
      {"table cell", "cell"},
      {"heading", "heading"},
      // macOS accessibility roles
      {"axgroup", "group"},
      {"axwindow", "window"},
      {"axstatictext", "text"},
      {"axtextfield", "textbox"},
      {"axtextarea", "textbox"},
      {"axsecuretextfield", "textbox"},
      {"axbutton", "button"},
      {"axlist", "list"},
      {"axtable", "list"},
      {"axoutline", "tree"},
      {"axcell", "listitem"},
      {"axrow", "listitem"},
      {"axcheckbox", "checkbox"},
      {"axradiobutton", "radio"},
      {"axpopupbutton", "combobox"},
      {"axcombobox", "combobox"},
      {"axmenu", "menu"},
      {"axmenubar", "menubar"},
      {"axmenuitem", "menuitem"},
      {"axlink", "link"},
      {"aximage", "image"},
      {"axtabgroup", "tablist"},
      {"axscrollarea", "group"},
      {"axslider", "slider"},
      {"axtoolbar", "toolbar"},
  };
  return t;
}

// The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes of
// UTF-8 text can be where char is signed.
std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::string normalRole(std::string_view raw) {
  std::string key = lowerAscii(trimSpace(std::string(raw)));
  const auto& t = roleTable();
  // The whole name is tried before anything is cut off, since Android classes are listed with
  // their package.
  if (auto it = t.find(key); it != t.end()) return it->second;
  // Not in the table: the class's last part, without the "AX" prefix and spaces.
  if (auto dot = key.rfind('.'); dot != std::string::npos) key = key.substr(dot + 1);
  // The prefix is tested in the original spelling because key is already lower-cased: "AXFoo"
  // becomes "foo", while "axis" stays "axis". A bare "AX" is left as "ax" rather than cut to
  // nothing.
  std::string given = trimSpace(std::string(raw));
  if (given.size() > 2 && given[0] == 'A' && given[1] == 'X' && key.size() > 2 && key.compare(0, 2, "ax") == 0)
    key = key.substr(2);
  std::erase(key, ' ');
  return key;
}

// Matching is greedy in the order of the items, and each match moves the remembered box to the new
// place. Slow drift therefore keeps a reference: with a slack of 8, x going 100, 106, 112 stays
// one element although it moved 12 in all.
std::vector<std::string> ElementRefs::assign(const std::vector<viewer::Element>& items) {
  ++round_;
  std::vector<std::string> out;
  out.reserve(items.size());
  // Runs parallel to seen_ and must grow with it. It stops two equal elements of one listing from
  // sharing a reference.
  std::vector<bool> taken(seen_.size(), false);
  for (const auto& e : items) {
    // The closest remembered element of the same role and name within the slack.
    int best = -1;
    int bestDist = 0;
    for (size_t i = 0; i < seen_.size(); ++i) {
      const Seen& s = seen_[i];
      if (taken[i] || s.role != e.Role || s.name != e.Name) continue;
      // The largest of the four differences counts, not their sum: 5 in x and 8 in width is 8 and
      // still matches, 9 in any one does not.
      int d = std::max({std::abs(s.x - e.X), std::abs(s.y - e.Y), std::abs(s.w - e.W), std::abs(s.h - e.H)});
      if (d > kRefSlack) continue;
      // The strict comparison leaves a tie with the entry that comes first in seen_.
      if (best < 0 || d < bestDist) best = int(i), bestDist = d;
    }
    if (best < 0) {
      seen_.push_back(Seen{next_++, e.Role, e.Name, e.X, e.Y, e.W, e.H, round_});
      taken.push_back(true);
      best = int(seen_.size()) - 1;
    } else {
      taken[size_t(best)] = true;
      Seen& s = seen_[size_t(best)];
      s.x = e.X, s.y = e.Y, s.w = e.W, s.h = e.H, s.lastRound = round_;
    }
    out.push_back("e" + std::to_string(seen_[size_t(best)].id));
  }
  // Trimming waits until the loop is over, because best and taken hold positions in seen_ that
  // sorting would upset.
  if (seen_.size() > kMaxRefs) {
    // Forget the ones not seen for the longest time.
    std::stable_sort(seen_.begin(), seen_.end(), [](const Seen& a, const Seen& b) { return a.lastRound > b.lastRound; });
    seen_.resize(kMaxRefs);
  }
  return out;
}

// Sorting in assign breaks any link between id and position, hence the linear search. A reference
// that was trimmed away also gives nullptr, just like one never given.
const ElementRefs::Seen* ElementRefs::find(std::string_view ref) const {
  if (ref.size() < 2 || ref[0] != 'e') return nullptr;
  auto id = parseInt64(std::string(ref.substr(1)));
  if (!id) return nullptr;
  for (const auto& s : seen_)
    if (s.id == *id) return &s;
  return nullptr;
}

}  // namespace orvik::api
