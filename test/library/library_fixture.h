// Shared pieces of the library's unit tests.
#ifndef LIBRARY_FIXTURE_H
#define LIBRARY_FIXTURE_H

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace lt {

// Replaces the time stamp (MM/DD/YY HH:MM:SS) of each report line in text by
// "<TS>"; a line whose stamp is missing or malformed stays as it is, so the
// comparison that follows fails on it.
std::string mask_stamps(const std::string &text);

// The lines of text, each with its line end.
std::vector<std::string> lines_of(const std::string &text);

// Reads the message text file `content` (written to a temporary file) into the
// program's table, or the library's when `library` is set.
void read_msg_text(const std::string &content, bool library = false);

// Compiles `content` with the system's gencat into a catalogue file at path.
// Returns gencat's exit status.
int compile_catalogue(const std::string &msg_path, const std::string &cat_path);

// Children forked one after another, child k running in_child(k) and then
// _exit(0): how many ended with status 0, and how many were still there after
// `bound` (killed then; the forks stop at the first).
struct ForkCount {
	int ended = 0;
	int hung = 0;
};
ForkCount fork_children(int forks, std::chrono::seconds bound, const std::function<void(int)> &in_child);

}  // namespace lt

#endif
