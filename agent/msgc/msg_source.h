// A message text file as the library's reader and the system's gencat both
// read it, with every line that the two would read differently, or that the
// library would refuse, kept as a problem naming its line.
#ifndef KIVMSGC_MSG_SOURCE_H
#define KIVMSGC_MSG_SOURCE_H

#include <string>
#include <vector>

namespace msgc {

// Characters of one message text that the library keeps.
constexpr size_t kTextMax = 1024;

struct Message {
	int number = 0;
	std::string text;	// with its escapes resolved
	int line = 0;		// where its number stands
	std::string ident;	// from a "$ name IDENT" line just above, else empty
};

struct Problem {
	int line;
	std::string what;
};

struct MsgSource {
	std::string path;
	std::vector<Message> messages;	// in file order
	std::vector<Problem> problems;	// in line order
	bool readable = false;
	std::string read_error;		// why it could not be read
};

// Reads the file at path; never throws.
MsgSource read_msg_source(const std::string &path);

// The same from a text already in memory (path names it in problems).
MsgSource parse_msg_source(const std::string &path, const std::string &content);

}  // namespace msgc

#endif
