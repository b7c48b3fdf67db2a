/*
 * Parses command-line options and supplies defaults from the environment and the host. str,
 * boolean and integer each register an option and return a pointer to its value, which starts at
 * the default and is overwritten by parse. All options must therefore be defined before parsing,
 * and the FlagSet must outlive those pointers. parseOrExit wraps parse for commands and prints
 * listing on a help request or an error.
 */
#include "app/flags.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "core/files.h"
#include "core/text.h"

namespace orvik::app {

std::string* FlagSet::str(const std::string& name, const std::string& def, const std::string& usage) {
  Flag f;
  f.name = name;
  f.usage = usage;
  f.def = def;
  // The value sits on the heap, so the returned pointer survives moving the Flag into flags_.
  // Names must be unique in a set: a second definition replaces the Flag and frees the first one's
  // value.
  f.s = std::make_unique<std::string>(def);
  auto* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::boolean(const std::string& name, bool def, const std::string& usage) {
  Flag f;
  f.name = name;
  f.usage = usage;
  // The default is also kept as text, which listing compares and prints.
  f.def = def ? "true" : "false";
  f.isBool = true;
  f.b = std::make_unique<bool>(def);
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::integer(const std::string& name, int64_t def, const std::string& usage) {
  Flag f;
  f.name = name;
  f.usage = usage;
  f.def = std::to_string(def);
  f.isInt = true;
  f.i = std::make_unique<int64_t>(def);
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

// Accepts just these spellings; for others, such as "yes", it returns false and leaves out
// unchanged.
static bool parseBool(const std::string& v, bool& out) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return out = true, true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return out = false, true;
  return false;
}

// Reads options up to the first operand or "--" and puts what is left in rest_. On an error,
// options already read keep their new values and rest_ is not updated.
FlagSet::Outcome FlagSet::parse(const std::vector<std::string>& args, std::string& err) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" are operands, and the first operand ends the options even
    // if more follow.
    if (a.size() < 2 || a[0] != '-') break;
    int dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the options
        ++i;
        break;
      }
    }
    std::string name = a.substr(dashes);
    // Refuses forms such as "---x" and "-=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      err = "bad flag syntax: " + a;
      return Outcome::Error;
    }
    ++i;
    bool hasValue = false;
    std::string value;
    // Splits at the first "=", so "--ocr=a=b" gives "a=b". "--addr=" gives an empty value that
    // still counts as given.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Checked only after the lookup fails, so a set may define its own "help" or "h".
      if (name == "help" || name == "h") return Outcome::Help;
      err = "flag provided but not defined: -" + name;
      return Outcome::Error;
    }
    Flag& f = it->second;
    // A boolean never takes the next argument: "--accept-eula false" sets true, and "false"
    // becomes the first operand.
    if (f.isBool) {
      bool v = true;
      if (hasValue && !parseBool(value, v)) {
        err = "invalid boolean value " + goQuote(value) + " for -" + name + ": parse error";
        return Outcome::Error;
      }
      *f.b = v;
    } else {
      if (!hasValue) {
        if (i >= args.size()) {
          err = "flag needs an argument: -" + name;
          return Outcome::Error;
        }
        // Taken as it is, even with a leading dash: "--name --state" sets name to "--state".
        value = args[i++];
      }
      if (f.isInt) {
        auto v = parseInt64(value);
        if (!v) {
          err = "invalid value " + goQuote(value) + " for flag -" + name + ": parse error";
          return Outcome::Error;
        }
        *f.i = *v;
      } else {
        *f.s = value;
      }
    }
    given_[name] = true;
  }
  rest_.assign(args.begin() + static_cast<long>(i), args.end());
  return Outcome::Ok;
}

std::string FlagSet::listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (auto& [name, f] : flags_) {
    std::string s = "  -" + name;
    if (f.isInt) s += " int";
    else if (!f.isBool) s += " string";
    // Only a boolean with a one-letter name fits: "  -v" is 4 characters, so its usage stays on
    // the same line.
    if (s.size() <= 4) s += "\t";
    else s += "\n    \t";
    std::string u = f.usage;
    // The inserted text is 6 characters long and itself holds a newline; stepping by 6 moves past
    // it, or the loop would find it again forever.
    for (size_t p = 0; (p = u.find('\n', p)) != std::string::npos; p += 6) u.replace(p, 1, "\n    \t");
    s += u;
    if (f.isBool) {
      if (f.def == "true") s += " (default true)";
    } else if (f.isInt) {
      // Zero, false and empty defaults are left out of the listing.
      if (f.def != "0") s += " (default " + f.def + ")";
    } else if (!f.def.empty()) {
      s += " (default " + goQuote(f.def) + ")";
    }
    out += s + "\n";
  }
  return out;
}

// Returns only on success. Help exits with 0 and a bad option with 2, both with the listing on
// standard error.
void FlagSet::parseOrExit(const std::vector<std::string>& args) {
  std::string err;
  switch (parse(args, err)) {
    case Outcome::Ok:
      return;
    case Outcome::Help:
      std::fputs(listing().c_str(), stderr);
      std::exit(0);
    case Outcome::Error:
      std::fputs((err + "\n" + listing()).c_str(), stderr);
      std::exit(2);
  }
}

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  if (!v) return fallback;
  // A variable that is set but blank counts as unset, and other values lose their surrounding
  // whitespace.
  std::string t = trimSpace(v);
  return t.empty() ? fallback : t;
}

std::string defaultStateDir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored. Without HOME as well, the path ends up relative to the
  // working directory.
  if (xdg && *xdg && xdg[0] == '/') return joinPath(xdg, "orvik-remote");
  const char* home = std::getenv("HOME");
  if (home && *home) return joinPath(joinPath(home, ".config"), "orvik-remote");
  return joinPath(".config", "orvik-remote");
}

std::string hostName() {
  char buf[256] = {0};
  // The last byte is held back and stays zero, so the name is terminated even if it was cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

std::string defaultViewerName() {
  std::string h = hostName();
  // When the host name cannot be read, the system name takes its place after the "@".
  return std::string(kProduct) + "@" + (h.empty() ? kOSName : h);
}

}  // namespace orvik::app
