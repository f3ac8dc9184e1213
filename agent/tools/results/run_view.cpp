/*
 * Builds a RunView from a stream of JSON lines, a piece at a time. StreamReader keeps its file
 * offset and the unfinished last line between calls of update, and hands each completed line to
 * line(), which changes the view. Later lines amend steps that earlier ones added, so the same
 * reader and the same view must stay together from the first call on. The other functions find the
 * streams, open them and turn their time stamps into seconds.
 */
#include "run_view.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

#include "json_value.h"
#include "keyfile.h"

namespace {

const char kSuffix[] = ".jsonl";
constexpr size_t kLineMax = 1 << 20;

std::string one_line(std::string text)
{
	for (char &c : text)
		if (c == '\n' || c == '\r')
			c = ' ';
	return text;
}

}  // namespace

int RunView::errors() const
{
	int n = 0;
	for (const StepView &s : steps)
		n += s.errors;
	return n;
}

const StepView *RunView::current() const
{
	// Only the newest step is looked at; its status stays empty until its testStepEnd is read.
	if (!steps.empty() && steps.back().status.empty())
		return &steps.back();
	return nullptr;
}

std::string results_folder()
{
	std::string key = kiv_keyfile();
	size_t slash = key.rfind('/');
	// A key file "/a/b/key" gives "/a/b/results", a bare "key" gives "./results".
	std::string folder = slash == std::string::npos ? "." : key.substr(0, slash);
	if (folder.empty())
		folder = "/";
	return folder + "/results";
}

std::vector<std::string> list_runs(const std::string &folder)
{
	std::vector<std::string> runs;
	DIR *d = opendir(folder.c_str());
	if (d == nullptr)
		return runs;
	// sizeof counts the closing zero byte, so n is 6; a name must be longer, which leaves an id of
	// at least one byte.
	const size_t n = sizeof kSuffix - 1;
	for (struct dirent *e; (e = readdir(d)) != nullptr;) {
		std::string name = e->d_name;
		struct stat st;
		// Only the agent's own kind of file: no link, FIFO or folder.
		if (name.size() > n && name[0] != '.' && name.compare(name.size() - n, n, kSuffix) == 0 &&
		    fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
			runs.push_back(name.substr(0, name.size() - n));
	}
	closedir(d);
	// readdir gives no order. Callers take the last id as the newest run, which holds as long as
	// ids sort by age as text.
	std::sort(runs.begin(), runs.end());
	return runs;
}

double stamp_seconds(const std::string &stamp)
{
	struct tm tm;
	memset(&tm, 0, sizeof tm);
	const char *rest = strptime(stamp.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
	if (rest == nullptr)
		return 0;
	double frac = 0;
	// strtod starts at the dot and stops at the zone letter: ".25Z" adds 0.25.
	if (*rest == '.')
		frac = strtod(rest, nullptr);
	return (double)timegm(&tm) + frac;
}

int open_stream(const std::string &path, std::string *why)
{
	int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
	if (fd == -1) {
		*why = errno == ELOOP ? "a symbolic link, not a results stream" : std::string("open: ") + strerror(errno);
		return -1;
	}
	struct stat st;
	// Asks about the open descriptor, not the path, so the file checked is the file read even if
	// the path is replaced meanwhile.
	if (fstat(fd, &st) == -1) {
		*why = std::string("fstat: ") + strerror(errno);
		close(fd);
		return -1;
	}
	if (!S_ISREG(st.st_mode)) {
		*why = "not a regular file, not a results stream";
		close(fd);
		return -1;
	}
	return fd;
}

bool StreamReader::update(RunView &view)
{
	int fd = open_stream(path_, &why_);
	if (fd == -1)
		return false;
	char buf[65536];
	for (;;) {
		ssize_t got = pread(fd, buf, sizeof buf, offset_);
		if (got == -1 && errno == EINTR)
			continue;
		if (got <= 0)
			break;
		offset_ += got;
		for (ssize_t i = 0; i < got; i++) {
			// A line is parsed only once its newline has come. A half-written one waits in
			// partial_ for a later read or a later update, as offset_ is already past it.
			if (buf[i] == '\n') {
				line(partial_, view);
				partial_.clear();
			} else if (partial_.size() < kLineMax) {
				partial_ += buf[i];
			}
		}
	}
	close(fd);
	return true;
}

void StreamReader::line(const std::string &text, RunView &view)
{
	JsonValue v;
	if (!json_parse(text, v) || v.kind != JsonValue::OBJECT) {
		view.bad_lines++;
		return;
	}
	double t = stamp_seconds(v.str("timestamp"));
	// A missing or damaged stamp gives 0 and leaves the last good time in place.
	if (t > 0)
		view.last = t;
	if (const JsonValue *run = v.get("testRunArtifact")) {
		if (const JsonValue *start = run->get("testRunStart")) {
			view.started = true;
			view.start = t;
			view.name = start->str("name");
			if (const JsonValue *meta = start->get("metadata"))
				view.id = meta->str("runId");
			if (const JsonValue *params = start->get("parameters"))
				if (const JsonValue *count = params->get("testCount"))
					view.test_count = (int)count->number;
		} else if (const JsonValue *end = run->get("testRunEnd")) {
			view.ended = true;
			view.status = end->str("status");
			view.result = end->str("result");
		} else if (const JsonValue *err = run->get("error")) {
			std::string symptom = err->str("symptom");
			if (symptom == "run-stopped")
				view.stopped = true;
			else if (symptom == "run-cut-off")
				view.cut_off = true;
			else if (symptom == "results-incomplete")
				view.incomplete = true;
		}
		return;
	}
	const JsonValue *step = v.get("testStepArtifact");
	if (step == nullptr)
		return;
	std::string id = step->str("testStepId");
	if (const JsonValue *start = step->get("testStepStart")) {
		StepView s;
		s.id = id;
		s.name = start->str("name");
		s.start = t;
		view.steps.push_back(s);
		return;
	}
	StepView *s = nullptr;
	// The search runs to the end, so of steps with the same id the one begun last is taken.
	for (StepView &candidate : view.steps)
		if (candidate.id == id)
			s = &candidate;
	// Without its testStepStart a step is not in the view, and its other lines are passed over.
	if (s == nullptr)
		return;
	if (const JsonValue *end = step->get("testStepEnd")) {
		s->status = end->str("status");
		s->end = t;
		if (s->status == "SKIP" && s->how.empty())
			s->how = "never began";
	} else if (const JsonValue *diag = step->get("diagnosis")) {
		if (diag->str("type") == "FAIL") {
			s->errors++;
			if (s->first_error.empty())
				s->first_error = one_line(diag->str("verdict") + ": " + diag->str("message"));
		} else if (diag->str("type") == "PASS") {
			s->passed = true;
		}
	} else if (const JsonValue *err = step->get("error")) {
		// This symptom tells of lost lines, not of how the test ended. Setting end_error here
		// would make steps_not_known count the result as known.
		if (err->str("symptom") == "results-incomplete")
			s->lines_lost = true;
		else
			s->end_error = true;
	} else if (const JsonValue *ext = step->get("extension")) {
		if (ext->str("name") == "diagmond.testEnd")
			if (const JsonValue *content = ext->get("content")) {
				s->how = content->str("how");
				s->ran = true;
				const JsonValue *status = content->get("exitStatus");
				// A missing exitStatus, or one that is no number, does not count as zero.
				s->exited_zero = status != nullptr && status->kind == JsonValue::NUMBER && status->number == 0;
			}
	}
}
