#include "shown_text.h"

#include "log_escape.h"

std::string shown(const std::string &text)
{
	// A byte takes at most four ("\xHH"); a text is at most one stream line.
	std::string out(text.size() * 4 + 1, '\0');
	out.resize(line_escape(text.data(), text.size(), &out[0], out.size()));
	return out;
}
