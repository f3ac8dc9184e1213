// The C header generated from a program's message text file: one named
// constant per message, its text as a format that the compiler checks the
// arguments of every KIV_REPORT call against, and the registration of the
// texts with the library as the program's reference formats.
#ifndef KIVMSGC_MSG_HEADER_H
#define KIVMSGC_MSG_HEADER_H

#include <string>

#include "msg_source.h"

namespace msgc {

// The header's text; header_name is the file name it is written under (it
// gives the include guard), program the program's name (it gives the names
// of the registration's symbols).
std::string generate_header(const MsgSource &src, const std::string &header_name, const std::string &program);

}  // namespace msgc

#endif
