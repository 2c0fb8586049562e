// Command-line options as the program's commands take them:
//
//   -name value, -name=value, --name value, --name=value
//
// Parsing stops at the first argument that is not an option ("-" alone counts
// as such) or after a lone "--"; a repeated option keeps its last value. The
// help options -h, -help, --h, --help print the usage and end with status 0
// (unless "h"/"help" is a defined option). Errors print one line and the usage
// to standard error and end with status 2:
//   flag provided but not defined: -NAME
//   flag needs an argument: -NAME
//   bad flag syntax: ARG
//   invalid value "V" for flag -NAME: parse error|value out of range
// Usage: "Usage of SET:\n" then per option, by name: "  -NAME TYPE\n    \tHELP\n",
// where TYPE is "string" or "uint"; an option whose target was not zero or
// empty when it was defined has " (default V)" after its help (V quoted for
// strings).
//
// Thread safety: a FlagSet belongs to one thread; parseUint may be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillvex::base {

class FlagSet {
 public:
  explicit FlagSet(std::string name);

  // Defines an option; the target keeps its value until the option is seen.
  // A target must outlive the FlagSet's last parse(). Defining a name twice
  // keeps the later definition.
  void stringFlag(std::string name, std::string* target, std::string help);
  // Unsigned 64-bit: decimal, 0x/0X hex, 0 or 0o/0O octal, 0b/0B binary,
  // '_' separators allowed only with a base prefix.
  void uintFlag(std::string name, std::uint64_t* target, std::string help);

  // The outcome of parse() without ending the process.
  struct Outcome {
    enum class Kind { Ok, Help, Error } kind = Kind::Ok;
    std::string message;            // Error: the one-line complaint, no newline
    std::vector<std::string> rest;  // Ok: the arguments after the options
  };
  Outcome parse(std::span<const std::string> args);

  // parse(), then on Help writes the usage to stderr and exits 0; on Error
  // writes the message line and the usage to stderr and exits 2. The exit
  // flushes stdio but runs no destructors or atexit handlers. On Ok returns
  // the arguments after the options.
  std::vector<std::string> parseOrExit(std::span<const std::string> args);

  std::string usage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    enum class Kind { String, Uint } kind;
    std::string* str = nullptr;
    std::uint64_t* num = nullptr;
    std::string help;
    std::string defValue;  // the target's value at definition, as usage shows it
  };
  std::string name_;
  std::map<std::string, Flag> flags_;  // sorted by name, the usage's order
};

// Parses an unsigned number in the forms uintFlag accepts. Errors read
// "parse error" or "value out of range".
bool parseUint(std::string_view text, std::uint64_t* out, std::string* reason);

}  // namespace quillvex::base
