#pragma once
// The option parser shared by every command: an option is written with one or two dashes,
// its value after "=" or as the next argument; parsing stops at the first argument that is
// not an option. "-h"/"-help"/"--help" prints the listing (exit 0); an undefined option or a
// missing value prints the error and the listing (exit 2). Listing and error texts follow
// the usual style of such parsers.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace orvik::app {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}
  // The returned pointers stay valid for the life of the FlagSet.
  std::string* str(const std::string& name, const std::string& def, const std::string& usage);
  bool* boolean(const std::string& name, bool def, const std::string& usage);
  int64_t* integer(const std::string& name, int64_t def, const std::string& usage);

  enum class Outcome { Ok, Help, Error };
  // On Error, `err` holds the one-line complaint.
  Outcome parse(const std::vector<std::string>& args, std::string& err);
  // Parses or ends the process the way the command line expects (0 for help, 2 for errors).
  void parseOrExit(const std::vector<std::string>& args);
  // Whether the option was given on the command line.
  bool given(const std::string& name) const { return given_.count(name) > 0; }
  const std::vector<std::string>& rest() const { return rest_; }
  std::string listing() const;

 private:
  struct Flag {
    std::string name, usage, def;
    bool isBool = false;
    bool isInt = false;
    std::unique_ptr<int64_t> i;
    std::unique_ptr<std::string> s;
    std::unique_ptr<bool> b;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::map<std::string, bool> given_;
  std::vector<std::string> rest_;
};

// An environment variable's value without surrounding white space, or the fallback when that
// is empty (unset and blank count alike).
std::string env(const char* name, const std::string& fallback);
// $XDG_CONFIG_HOME/orvik-remote, else $HOME/.config/orvik-remote, else .config/orvik-remote.
std::string defaultStateDir();
// The host name as the system reports it; "" when it cannot be read.
std::string hostName();

constexpr const char* kProduct = "Orvik Remote for Agent";
constexpr const char* kVersion = ORVIK_VERSION;
constexpr const char* kOSName = "linux";
constexpr const char* kPlatform = "linux/amd64";
#ifndef ORVIK_DEFAULT_SERVER
#define ORVIK_DEFAULT_SERVER "https://api.orvik-remote.example"
#endif
constexpr const char* kDefaultServer = ORVIK_DEFAULT_SERVER;

// "Orvik Remote for Agent@" + host name, or + the operating-system name when that is empty.
std::string defaultViewerName();

}  // namespace orvik::app
