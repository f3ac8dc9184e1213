// The checks that a program's message files must pass before they are
// compiled: one text per number, one name per constant, no %n, and
// translations whose conversions take the same argument types, position by
// position, as the program's own file.
#ifndef KIVMSGC_MSG_CHECKS_H
#define KIVMSGC_MSG_CHECKS_H

#include <string>
#include <vector>

#include "msg_source.h"

namespace msgc {

// The argument types that a printf format takes, in argument order, as the
// C library's own printf parser sees them, with the default promotions
// applied ("int", "long", "char *", "double", ...). A %n gives "int *".
std::vector<std::string> format_argument_types(const std::string &format);

// Adds to src.problems what is wrong with the program's own file.
void check_source(MsgSource &src);

// Adds to translation.problems every message that the program's file lacks
// or whose argument types differ from the program's text.
void check_translation(MsgSource &translation, const MsgSource &program);

// Writes "PATH:LINE: problem" lines to standard error; true when there was
// none.
bool report_problems(const MsgSource &src);

}  // namespace msgc

#endif
