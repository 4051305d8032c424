#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qm {

struct Options {
  std::string token;
  std::int64_t localPort = 0;
};

// What the command line asks for: run with the options, or write the given
// texts and end with the given status. Pure: main does the writing.
struct CommandLine {
  bool run = false;
  Options options;
  int exitStatus = 0;
  std::string out;  // for standard output
  std::string err;  // for standard error
};

// program is the first argument as passed; args are the ones after it.
CommandLine parseCommandLine(std::string_view program, std::span<const std::string> args);

// The option listing: each option's name line and indented usage line, by name.
std::string optionListing();

// A signed 64-bit integer in decimal, 0x, 0o, 0b or leading-0 octal, with
// underscores between digits. The error is empty, "parse error" or "value out of range".
struct IntParse {
  std::int64_t value = 0;
  std::string_view error;
};
IntParse parseInt64(std::string_view text);

// text in double quotes with backslash escapes for quotes, backslashes and
// anything not printable; printable non-ASCII characters stay as they are.
std::string quoteText(std::string_view text);

}  // namespace qm
