/*
 * Translates key names, chords and sequences of chords into the key codes to press. One lookup
 * table, built on first use and constant afterwards, maps folded names to a code and a Shift flag.
 * Each layer rests on the one below: chordSequence splits at white space and hands each piece to
 * chordCodes, which splits at '+' and asks keyCodes for each name. An unknown name comes back from
 * keyCodes as an empty list, and chordCodes turns that into an error, which fails the whole chord
 * or sequence.
 */
#include "api/keys.h"

#include <cctype>
#include <unordered_map>

namespace orvik::api {

namespace {

// Lower case without underscores, spaces or hyphens inside: "Page_Down", "PAGEDOWN" and
// "PageDown" are one name.
std::string fold(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // A lone "-" is kept because it names the minus key. A lone "_" is dropped and folds to an
    // empty string, which keyCodes has to handle.
    if (c == '_' || c == ' ' || (c == '-' && name.size() > 1)) continue;
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes outside ASCII can be where char is signed.
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

struct Entry {
  // Not owned: it must point to a string that lives as long as the program, as the literals in the
  // table do.
  const char* code;
  bool shift = false;  // typed with Shift held (US layout)
};

// The initialiser runs once, even with several threads calling, and the map is not changed later,
// so lookups need no lock.
const std::unordered_map<std::string, Entry>& table() {
  static const std::unordered_map<std::string, Entry> t = [] {
    std::unordered_map<std::string, Entry> m;
    auto add = [&m](std::initializer_list<const char*> names, const char* code, bool shift = false) {
      // Names are folded here just as keyCodes folds its argument, so both sides meet on one
      // spelling. emplace keeps the first entry, so a repeated name such as "Space" and "space" is
      // harmless, but a later add cannot redirect a name already present.
      for (const char* n : names) m.emplace(fold(n), Entry{code, shift});
    };
    // Modifiers: the bare names press the left-hand key.
    add({"ControlLeft", "ctrl", "control", "control_l", "ctrl_l", "lctrl"}, "ControlLeft");
    add({"ControlRight", "control_r", "ctrl_r", "rctrl"}, "ControlRight");
    add({"ShiftLeft", "shift", "shift_l", "lshift"}, "ShiftLeft");
    add({"ShiftRight", "shift_r", "rshift"}, "ShiftRight");
    add({"AltLeft", "alt", "alt_l", "lalt", "option", "opt"}, "AltLeft");
    add({"AltRight", "alt_r", "ralt", "altgr", "iso_level3_shift"}, "AltRight");
    add({"MetaLeft", "super", "super_l", "meta", "meta_l", "cmd", "command", "win", "windows", "hyper_l", "os"},
        "MetaLeft");
    add({"MetaRight", "super_r", "meta_r", "hyper_r"}, "MetaRight");
    // Editing and navigation.
    add({"Enter", "return", "kp_enter_main", "linefeed"}, "Enter");
    add({"NumpadEnter", "kp_enter"}, "NumpadEnter");
    add({"Tab", "iso_left_tab"}, "Tab");
    add({"Escape", "esc"}, "Escape");
    add({"Backspace", "back_space"}, "Backspace");
    add({"Delete", "del"}, "Delete");
    add({"Insert", "ins"}, "Insert");
    add({"Home"}, "Home");
    add({"End"}, "End");
    add({"PageUp", "page_up", "prior", "pgup"}, "PageUp");
    add({"PageDown", "page_down", "next", "pgdn"}, "PageDown");
    add({"ArrowUp", "up"}, "ArrowUp");
    add({"ArrowDown", "down"}, "ArrowDown");
    add({"ArrowLeft", "left"}, "ArrowLeft");
    add({"ArrowRight", "right"}, "ArrowRight");
    add({"Space", "space"}, "Space");
    add({"CapsLock", "caps_lock", "caps"}, "CapsLock");
    add({"NumLock", "num_lock"}, "NumLock");
    add({"ScrollLock", "scroll_lock"}, "ScrollLock");
    add({"PrintScreen", "print", "prtsc", "sys_req"}, "PrintScreen");
    add({"Pause", "break"}, "Pause");
    add({"ContextMenu", "menu", "apps"}, "ContextMenu");
    // Function keys.
    static const char* fs[] = {"F1", "F2", "F3", "F4", "F5", "F6", "F7", "F8", "F9", "F10", "F11", "F12",
                               "F13", "F14", "F15", "F16", "F17", "F18", "F19", "F20", "F21", "F22", "F23", "F24"};
    for (const char* f : fs) add({f}, f);
    // Letters and digits: "a", "A" and "KeyA" are the A key; "1" and "Digit1" the 1 key.
    static const char* letters[] = {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF", "KeyG", "KeyH", "KeyI",
                                    "KeyJ", "KeyK", "KeyL", "KeyM", "KeyN", "KeyO", "KeyP", "KeyQ", "KeyR",
                                    "KeyS", "KeyT", "KeyU", "KeyV", "KeyW", "KeyX", "KeyY", "KeyZ"};
    // Skipping three characters drops "Key", so "KeyA" also gives "A", folded to "a". Case is lost
    // in folding, which is why "A" does not bring Shift with it.
    for (const char* l : letters) add({l, l + 3}, l);
    static const char* digits[] = {"Digit0", "Digit1", "Digit2", "Digit3", "Digit4",
                                   "Digit5", "Digit6", "Digit7", "Digit8", "Digit9"};
    // Skipping five characters drops "Digit": "Digit1" also answers to "1". Bare digits therefore
    // mean these keys, and the pad's need "Numpad1" or "kp_1".
    for (const char* d : digits) add({d, d + 5}, d);
    static const char* pads[] = {"Numpad0", "Numpad1", "Numpad2", "Numpad3", "Numpad4",
                                 "Numpad5", "Numpad6", "Numpad7", "Numpad8", "Numpad9"};
    for (int i = 0; i < 10; ++i) {
      std::string kp = "kp_" + std::to_string(i);
      m.emplace(fold(pads[i]), Entry{pads[i]});
      // "kp_7" is stored as "kp7" and leads to Numpad7.
      m.emplace(fold(kp), Entry{pads[i]});
    }
    add({"NumpadAdd", "kp_add"}, "NumpadAdd");
    add({"NumpadSubtract", "kp_subtract"}, "NumpadSubtract");
    add({"NumpadMultiply", "kp_multiply"}, "NumpadMultiply");
    add({"NumpadDivide", "kp_divide"}, "NumpadDivide");
    add({"NumpadDecimal", "kp_decimal"}, "NumpadDecimal");
    // Punctuation by character, by xdotool name and by code.
    add({"Minus", "-"}, "Minus");
    add({"Equal", "=", "equals"}, "Equal");
    add({"BracketLeft", "[", "bracketleft"}, "BracketLeft");
    add({"BracketRight", "]", "bracketright"}, "BracketRight");
    add({"Semicolon", ";"}, "Semicolon");
    add({"Quote", "'", "apostrophe"}, "Quote");
    add({"Backquote", "`", "grave"}, "Backquote");
    add({"Backslash", "\\"}, "Backslash");
    add({"Comma", ","}, "Comma");
    add({"Period", ".", "dot"}, "Period");
    add({"Slash", "/"}, "Slash");
    // Characters typed with Shift.
    add({"plus", "+"}, "Equal", true);
    // The character "_" is not listed since it would fold to an empty name; keyCodes swaps it for
    // "underscore" before the lookup.
    add({"underscore"}, "Minus", true);
    add({"exclam", "!"}, "Digit1", true);
    add({"at", "@"}, "Digit2", true);
    add({"numbersign", "#"}, "Digit3", true);
    add({"dollar", "$"}, "Digit4", true);
    add({"percent", "%"}, "Digit5", true);
    add({"asciicircum", "^"}, "Digit6", true);
    add({"ampersand", "&"}, "Digit7", true);
    add({"asterisk", "*"}, "Digit8", true);
    add({"parenleft", "("}, "Digit9", true);
    add({"parenright", ")"}, "Digit0", true);
    add({"braceleft", "{"}, "BracketLeft", true);
    add({"braceright", "}"}, "BracketRight", true);
    add({"colon", ":"}, "Semicolon", true);
    add({"quotedbl", "\""}, "Quote", true);
    add({"asciitilde", "~"}, "Backquote", true);
    add({"bar", "|"}, "Backslash", true);
    add({"less", "<"}, "Comma", true);
    add({"greater", ">"}, "Period", true);
    add({"question", "?"}, "Slash", true);
    // Media keys.
    add({"AudioVolumeUp", "xf86audioraisevolume", "volumeup"}, "AudioVolumeUp");
    add({"AudioVolumeDown", "xf86audiolowervolume", "volumedown"}, "AudioVolumeDown");
    add({"AudioVolumeMute", "xf86audiomute", "volumemute", "mute"}, "AudioVolumeMute");
    return m;
  }();
  return t;
}

}  // namespace

std::vector<std::string> keyCodes(std::string_view name) {
  if (name.empty()) return {};
  // "-" and "_" alone are keys, not separators to drop.
  std::string key = name == "_" ? std::string("underscore") : fold(name);
  // A name made only of separators, such as "__", folds to nothing; it is looked up as written,
  // matches no folded name and ends as unknown.
  if (key.empty()) key = std::string(name);
  auto it = table().find(key);
  if (it == table().end()) return {};
  // Shift comes first so that it is already down when the key is pressed: "@" gives ShiftLeft,
  // Digit2.
  if (it->second.shift) return {"ShiftLeft", it->second.code};
  return {it->second.code};
}

std::string unknownKeyMessage(std::string_view name) { return "知らないキーの名前です: " + std::string(name); }

Result<std::vector<std::string>> chordCodes(std::string_view chord) {
  std::vector<std::string> out;
  // Keeps the first place of a code and drops repeats: "shift+@" asks for ShiftLeft twice but
  // yields ShiftLeft, Digit2. The linear search is enough for the few keys of a chord.
  auto push = [&out](const std::string& c) {
    for (const auto& have : out)
      if (have == c) return;
    out.push_back(c);
  };
  // Split at '+', keeping a '+' that stands for itself (a lone "+", or "ctrl++").
  std::vector<std::string_view> names;
  size_t start = 0;
  // Runs one step past the last character so that the final name, which no '+' follows, is closed
  // too.
  for (size_t i = 0; i <= chord.size(); ++i) {
    if (i < chord.size() && chord[i] != '+') continue;
    // In "ctrl++" the '+' at 4 ends "ctrl" and sets start to 5; the one at 5 stands at start, so
    // it becomes a name of its own.
    if (i < chord.size() && i == start) {  // '+' right at a name's start is the plus key
      names.push_back(chord.substr(i, 1));
      start = i + 2;
      i++;
      continue;
    }
    if (i > start) names.push_back(chord.substr(start, i - start));
    start = i + 1;
  }
  // Reached only for an empty chord, since any character yields at least one name.
  if (names.empty()) return Error(ErrCode::UnknownKey, unknownKeyMessage(chord));
  for (auto n : names) {
    auto codes = keyCodes(n);
    // The message shows the name as the caller wrote it, not its folded form, and the codes
    // gathered so far are discarded.
    if (codes.empty()) return Error(ErrCode::UnknownKey, unknownKeyMessage(n));
    for (const auto& c : codes) push(c);
  }
  return out;
}

// Repeats are dropped within a chord but not between chords, so "Tab Tab" gives two presses.
Result<std::vector<std::vector<std::string>>> chordSequence(std::string_view text) {
  std::vector<std::vector<std::string>> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) i++;
    size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) j++;
    // The piece is empty only when trailing white space ran to the end of the text; nothing is
    // added and the loop stops.
    if (j > i) {
      auto c = chordCodes(text.substr(i, j - i));
      if (!c) return c.err;
      out.push_back(std::move(*c));
    }
    i = j;
  }
  // Empty or blank text is an error, so a successful result holds at least one chord.
  if (out.empty()) return Error(ErrCode::UnknownKey, unknownKeyMessage(text));
  return out;
}

}  // namespace orvik::api
