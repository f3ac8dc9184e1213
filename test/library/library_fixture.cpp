/*
 * Turns report output into comparable text, loads message texts and catalogues, and runs forked
 * children under a time limit. Masking works on single lines and joins them again, so only stamps
 * change. Loading sets the global msgfname before the reader runs.
 */
#include "library_fixture.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <stdexcept>

#include "libtest.h"
#include "msg_catalog.h"
#include "test_support.h"

namespace lt {

std::string mask_stamps(const std::string &text)
{
	static const std::regex stamp(
		R"(^(Diagnostic\.[^ ]*) (0[1-9]|1[0-2])/(0[1-9]|[12][0-9]|3[01])/[0-9]{2} ([01][0-9]|2[0-3]):[0-5][0-9]:[0-5][0-9] )");
	std::string out;
	for (const std::string &line : lines_of(text))
		out += std::regex_replace(line, stamp, "$1 <TS> ", std::regex_constants::format_first_only);
	return out;
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	size_t start = 0;
	while (start < text.size()) {
		size_t end = text.find('\n', start);
		// Keeps an unterminated last line: "a\nb" gives "a\n" and "b", while empty text gives no
		// lines.
		end = end == std::string::npos ? text.size() : end + 1;
		lines.push_back(text.substr(start, end - start));
		start = end;
	}
	return lines;
}

void read_msg_text(const std::string &content, bool library)
{
	ts::TempDir dir;
	std::string path = dir.write("test.msg", content);
	snprintf(msgfname, sizeof msgfname, "%s", "test.msg");
	FILE *fp = fopen(path.c_str(), "r");
	if (fp == nullptr)
		throw std::runtime_error("cannot open " + path);
	if (library)
		read_msgfile_libt(fp);
	else
		read_msgfile(fp);
	fclose(fp);
}

int compile_catalogue(const std::string &msg_path, const std::string &cat_path)
{
	return ts::gencat(cat_path, msg_path);
}

ForkCount fork_children(int forks, std::chrono::seconds bound, const std::function<void(int)> &in_child)
{
	ForkCount count;
	for (int k = 0; k < forks && count.hung == 0; k++) {
		pid_t child = fork();
		if (child == 0) {
			in_child(k);
			// Skips exit handlers and the flushing of stdio buffers copied from the parent.
			_exit(0);
		}
		if (child == -1)
			break;
		int status = 0;
		if (ts::wait_until([&] { return waitpid(child, &status, WNOHANG) == child; }, bound)) {
			// A child that fails or dies by a signal enters neither count, so ended + hung can be
			// below forks.
			if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
				count.ended++;
		} else {
			count.hung++;
			kill(child, SIGKILL);
			// SIGKILL cannot be blocked, so this wait returns and leaves no zombie.
			waitpid(child, nullptr, 0);
		}
	}
	return count;
}

}  // namespace lt
