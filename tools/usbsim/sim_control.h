// The simulator's line commands: one command per line, a word followed by
// key=value arguments (values with blanks in double quotes). Used by the
// usbsim program on its standard input and by tests in process; the
// commands are listed in README.md and by "help".
#pragma once

#include "sim_hub.h"

#include <map>
#include <string>

namespace usbsim {

// Runs one command line against hub. Returns "ok" (maybe followed by
// details on further lines) or "error <reason>". "quit" answers "bye".
std::string runCommand(Hub &hub, const std::string &line);

// Splits "word k=v k2=\"a b\"" into the word and its arguments. False
// when the line is malformed (an unterminated quote, a token without =).
bool parseCommand(const std::string &line, std::string *word, std::map<std::string, std::string> *args);

} // namespace usbsim
