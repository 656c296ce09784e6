// Command lines written for Windows programs, split into an argument
// vector by the same rules, so that no shell ever reads them:
//  - arguments are separated by blanks and tabs outside double quotes;
//  - a double quote starts or ends a quoted part (which may hold blanks);
//    inside a quoted part two double quotes give one literal quote;
//  - 2n backslashes before a double quote give n backslashes, and the quote
//    acts as above; 2n + 1 backslashes before a double quote give n
//    backslashes and a literal quote;
//  - backslashes anywhere else are literal;
//  - "" alone is an empty argument.
// Nothing else is special: no variables, globs, redirections or pipes.
#pragma once

#include <string>
#include <vector>

namespace dunax::mgmt {

std::vector<std::string> split_command_line(const std::string& line);

}  // namespace dunax::mgmt
