// kivmsgc: checks a program's message text file and its translations, and
// writes the program's message header.
//
//   kivmsgc check PROGRAM.msg [PROGRAM.LANG.msg...]
//   kivmsgc header PROGRAM.msg OUTPUT.h [PROGRAM.LANG.msg...]
//
// Every problem is printed as "FILE:LINE: what"; the status is 0 when there
// was none, 1 when there was one (no header is written then), 2 for a bad
// command line or a header that could not be written.
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <string>
#include <vector>

#include "msg_checks.h"
#include "msg_header.h"
#include "msg_source.h"

namespace {

void usage()
{
	fprintf(stderr, "usage: kivmsgc check PROGRAM.msg [PROGRAM.LANG.msg...]\n"
			"       kivmsgc header PROGRAM.msg OUTPUT.h [PROGRAM.LANG.msg...]\n");
}

std::string base_name(const std::string &path)
{
	size_t slash = path.rfind('/');
	return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "cputest.msg" gives "cputest".
std::string program_of(const std::string &msg_path)
{
	std::string name = base_name(msg_path);
	size_t dot = name.find('.');
	return dot == std::string::npos ? name : name.substr(0, dot);
}

bool ends_with(const std::string &s, const std::string &tail)
{
	return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Writes text to path through a temporary file beside it, so that a build
// never sees half a header.
bool write_file(const std::string &path, const std::string &text)
{
	std::string tmp = path + ".tmp";
	{
		std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
		out << text;
		out.close();
		if (!out) {
			fprintf(stderr, "kivmsgc: cannot write %s: %s\n", tmp.c_str(), strerror(errno));
			return false;
		}
	}
	if (rename(tmp.c_str(), path.c_str()) != 0) {
		fprintf(stderr, "kivmsgc: cannot rename %s to %s: %s\n", tmp.c_str(), path.c_str(),
			strerror(errno));
		remove(tmp.c_str());
		return false;
	}
	return true;
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 3) {
		usage();
		return 2;
	}
	std::string mode = argv[1];
	std::string program_path = argv[2];
	int first_translation = 3;
	std::string output;
	if (mode == "header") {
		if (argc < 4) {
			usage();
			return 2;
		}
		output = argv[3];
		first_translation = 4;
	} else if (mode != "check") {
		usage();
		return 2;
	}
	if (!ends_with(program_path, ".msg")) {
		fprintf(stderr, "kivmsgc: %s: a message text file ends in .msg\n", program_path.c_str());
		return 2;
	}

	msgc::MsgSource program = msgc::read_msg_source(program_path);
	bool clean = true;
	if (program.readable)
		msgc::check_source(program);
	clean = msgc::report_problems(program) && clean;

	std::string name = program_of(program_path);
	for (int i = first_translation; i < argc; i++) {
		std::string path = argv[i];
		std::string base = base_name(path);
		if (program_of(path) != name || !ends_with(base, ".msg") || base == name + ".msg") {
			fprintf(stderr, "kivmsgc: %s: a translation of %s is named %s.LANG.msg\n", path.c_str(),
				program_path.c_str(), name.c_str());
			return 2;
		}
		msgc::MsgSource translation = msgc::read_msg_source(path);
		if (translation.readable && program.readable)
			msgc::check_translation(translation, program);
		clean = msgc::report_problems(translation) && clean;
	}
	if (!clean)
		return 1;
	if (mode == "header" && !write_file(output, msgc::generate_header(program, base_name(output), name)))
		return 2;
	return 0;
}
