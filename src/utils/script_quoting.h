// Values written into start-up scripts as data.
//
// Nothing a value holds (quotes, $, backquotes, %, ^, &, |, <, >, parentheses,
// line breaks) may make the script, or the script that later expands the
// variable, run anything or end the value early.
#pragma once

#include <string>

namespace vornelle {

// One POSIX sh word that stands for `value` exactly: the value in single quotes,
// each ' written as '\''. NUL characters, which no shell variable can hold, are
// dropped. "" gives ''.
std::string sh_quote(const std::string& value);

// The text after "set NAME=" (unquoted) in a batch file such that NAME holds
// `value` once the line has run, and such that after `expansions` further
// unquoted expansions of %NAME% on a command line (each one parsed by cmd
// again) the value arrives literally. Every cmd metacharacter ^ & | < > ( ) "
// is preceded by a caret for each parse it meets and % is doubled, so the text
// runs nothing whatever the quote state of the line it lands in. What cannot
// arrive: line breaks (CR, LF) become blanks, NUL characters are dropped.
// "!" arrives as is (batch files run without delayed expansion).
std::string cmd_set_literal(const std::string& value, int expansions);

// The same for a path that the script uses only inside double quotes: with
// no expansion afterwards, and with " removed, since no Windows path holds one
// and it would end the quoted text.
std::string cmd_set_path_literal(const std::string& value);

}  // namespace vornelle
