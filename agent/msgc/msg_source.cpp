// Reading a message text file line by line, the way the library's reader
// does: blanks at the start of a line are passed over, "$" starts a comment
// (and every gencat directive), a digit starts a message line, a newline is a
// blank line, anything else is an invalid line.
#include "msg_source.h"

#include <ctype.h>
#include <errno.h>
#include <string.h>

#include <fstream>
#include <sstream>

namespace msgc {

namespace {

// Turns the content of a message file into a MsgSource, the messages along with the problems found
// on the way. read_msg_source loads the whole file and hands it to parse_msg_source, which runs a
// Reader over it once. run picks a path by the first non-blank character of a line. The methods
// share one cursor: whatever consumes a newline also advances line_, so problems name the right
// line. A name from a "$ name" line waits in pending_ident_ until the next line either uses it or
// reports it.
class Reader {
public:
	Reader(MsgSource &out, const std::string &content) : out_(out), s_(content) {}

	void run()
	{
		while (pos_ < s_.size()) {
			skip_blanks();
			if (pos_ >= s_.size())
				break;
			char c = s_[pos_];
			// Kept before anything is consumed, because take_rest_of_line moves line_ on to the
			// next line.
			int line = line_;
			if (c == '$') {
				directive(take_rest_of_line(), line);
				continue;
			}
			if (c == '\n') {
				pos_++;
				line_++;
				unnamed_line(line);
				continue;
			}
			if (isdigit((unsigned char)c)) {
				message_line();
				continue;
			}
			unnamed_line(line);
			problem(line, c == '\r' ? "invalid message line (a carriage return: the file has DOS line ends)"
						: std::string("invalid message line (it begins with '") + c +
							  "'; comments begin with '$')");
			take_rest_of_line();
		}
		// A name still waiting here was the last thing in the file, so no later line could report
		// it.
		if (!pending_ident_.empty())
			problem(pending_line_, "\"$ name " + pending_ident_ + "\" stands above no message");
	}

private:
	void problem(int line, const std::string &what) { out_.problems.push_back({line, what}); }

	void skip_blanks()
	{
		while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t'))
			pos_++;
	}

	// The rest of the current line without its newline, which is consumed.
	std::string take_rest_of_line()
	{
		size_t end = s_.find('\n', pos_);
		std::string rest = s_.substr(pos_, end == std::string::npos ? std::string::npos : end - pos_);
		if (end == std::string::npos) {
			pos_ = s_.size();
		} else {
			pos_ = end + 1;
			line_++;
		}
		return rest;
	}

	// A line that is not a message: a "$ name" line above it names nothing.
	void unnamed_line(int line)
	{
		(void)line;
		if (!pending_ident_.empty()) {
			problem(pending_line_, "\"$ name " + pending_ident_ +
						       "\" must stand just above its message line");
			pending_ident_.clear();
		}
	}

	static std::vector<std::string> words(const std::string &text)
	{
		std::vector<std::string> all;
		std::istringstream in(text);
		for (std::string w; in >> w;)
			all.push_back(w);
		return all;
	}

	static bool is_identifier(const std::string &w)
	{
		if (w.empty() || !(isalpha((unsigned char)w[0]) || w[0] == '_'))
			return false;
		for (char c : w)
			if (!(isalnum((unsigned char)c) || c == '_'))
				return false;
		return true;
	}

	void directive(const std::string &text, int line)
	{
		std::vector<std::string> w = words(text.substr(1));
		// A word right after the '$' makes a directive, as in "$set 1"; with a blank between, as
		// in "$ set 1", the line is a comment, and only "name" has a meaning there.
		bool attached = text.size() > 1 && text[1] != ' ' && text[1] != '\t';
		std::string first = w.empty() ? "" : w[0];
		// The prefix test also catches "$set1", whose first word is "set1", and reports it.
		if (attached && (first == "set" || first.rfind("set", 0) == 0)) {
			// Every message of a file lands in set 1 of its catalogue,
			// where the library looks.
			if (first != "set" || w.size() < 2 || w[1] != "1")
				problem(line, "\"$" + text.substr(1) +
						      "\": the library looks in message set 1 only; use \"$set 1\"");
			unnamed_line(line);
			return;
		}
		if (attached && (first == "quote" || first == "delset")) {
			problem(line, "\"$" + first +
					      "\": the library reads texts without quotes or deleted sets; gencat "
					      "would read this file differently");
			unnamed_line(line);
			return;
		}
		if (!attached && first == "name") {
			// Reports an earlier name that is still waiting before this line replaces it, as when
			// two "$ name" lines follow each other.
			unnamed_line(line);
			if (w.size() != 2 || !is_identifier(w[1])) {
				problem(line, "\"$ name\" takes one C identifier");
				return;
			}
			pending_ident_ = w[1];
			pending_line_ = line;
			return;
		}
		unnamed_line(line);
	}

	void message_line()
	{
		int line = line_;
		std::string digits;
		while (pos_ < s_.size() && isdigit((unsigned char)s_[pos_]))
			digits += s_[pos_++];
		size_t nz = digits.find_first_not_of('0');
		std::string ident = pending_ident_;
		// Cleared before the number is checked, so a refused message line still uses up its name
		// and the next message cannot inherit it.
		pending_ident_.clear();
		if (nz == std::string::npos) {
			problem(line, "invalid message number " + digits + " (numbers run from 1 to 2147483647)");
			take_rest_of_line();
			return;
		}
		// Leading zeros are dropped so that the length tells the size: "007" becomes "7".
		std::string significant = digits.substr(nz);
		// Strings of ten digits compare in the same order as their numbers, so 2147483648 is
		// refused here and std::stoi below cannot go out of range.
		bool too_large = significant.size() > 10 || (significant.size() == 10 && significant > "2147483647");
		if (too_large) {
			problem(line, "message number " + significant + " is too large (at most 2147483647)");
			take_rest_of_line();
			return;
		}
		int number = std::stoi(significant);
		if (pos_ >= s_.size() || s_[pos_] == '\n') {
			problem(line, "message " + significant + " has no text (the library stores nothing for it)");
			if (pos_ < s_.size()) {
				pos_++;
				line_++;
			}
			return;
		}
		// Only one blank separates number and text; a second one belongs to the text, so "12", two
		// blanks and "x" store " x".
		if (s_[pos_] == ' ' || s_[pos_] == '\t')
			pos_++;
		else
			problem(line, "message " + significant +
					      ": no blank between the number and the text (the library and gencat "
					      "read such a line differently)");

		Message m;
		m.number = number;
		m.line = line;
		m.ident = ident;
		read_text(m);
		if (!m.text.empty() && m.text.back() == '\r')
			problem(line, "message " + significant +
					      " ends in a carriage return (the file has DOS line ends)");
		if (m.text.size() > kTextMax)
			problem(line, "message " + significant + " is " + std::to_string(m.text.size()) +
					      " characters long; the library keeps at most " +
					      std::to_string(kTextMax));
		// A message with a problem in its text is still stored, so the later checks see its number
		// and name as well.
		out_.messages.push_back(std::move(m));
	}

	void read_text(Message &m)
	{
		while (pos_ < s_.size()) {
			char c = s_[pos_++];
			if (c == '\n') {
				line_++;
				return;
			}
			if (c != '\\') {
				m.text += c;
				continue;
			}
			if (pos_ >= s_.size()) {
				problem(line_, "a backslash ends the file");
				return;
			}
			char e = s_[pos_++];
			switch (e) {
			case 'b': m.text += '\b'; break;
			case 'f': m.text += '\f'; break;
			case 'n': m.text += '\n'; break;
			case 'r': m.text += '\r'; break;
			case 't': m.text += '\t'; break;
			case 'v': m.text += '\v'; break;
			case '\n':
				// A backslash before a newline joins two lines and adds nothing to the text: "ab\"
				// followed by "cd" gives "abcd".
				line_++;
				// An empty line or the end of the file after a
				// continuation ends the text.
				if (pos_ >= s_.size())
					return;
				if (s_[pos_] == '\n') {
					pos_++;
					line_++;
					return;
				}
				break;
			default:
				if (e >= '0' && e <= '7')
					problem(line_, std::string("\"\\") + e +
							       "\": gencat reads an octal escape here, the library the "
							       "digit itself");
				// An unlisted character stands for itself, so "\\" gives one backslash and "\101"
				// gives the text "101" along with the problem above.
				m.text += e;
				break;
			}
		}
	}

	MsgSource &out_;
	// A reference, not a copy: the content must outlive the Reader, which parse_msg_source ensures
	// by running it as a temporary.
	const std::string &s_;
	size_t pos_ = 0;
	int line_ = 1;
	std::string pending_ident_;
	int pending_line_ = 0;
};

}  // namespace

MsgSource parse_msg_source(const std::string &path, const std::string &content)
{
	MsgSource src;
	src.path = path;
	// Says only that there was content to parse; a source full of problems is readable too.
	src.readable = true;
	Reader(src, content).run();
	return src;
}

MsgSource read_msg_source(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	if (!in) {
		// readable keeps its default of false here, and report_problems then prints read_error
		// instead of a list of lines.
		MsgSource src;
		src.path = path;
		src.read_error = strerror(errno);
		return src;
	}
	std::ostringstream all;
	all << in.rdbuf();
	return parse_msg_source(path, all.str());
}

}  // namespace msgc
