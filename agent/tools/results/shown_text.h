// Text of a results stream as kivcmd shows it: names, option values and
// messages come from the tests, so the bytes that a terminal acts on (controls,
// DEL, C1 controls, bytes that are no UTF-8) and line breaks show as \xHH, as
// in the agent's log.
#ifndef KIV_SHOWN_TEXT_H
#define KIV_SHOWN_TEXT_H

#include <string>

std::string shown(const std::string &text);

#endif
