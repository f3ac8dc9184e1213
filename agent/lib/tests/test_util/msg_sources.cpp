// Where a program's texts come from: its message text file, found among the
// candidate paths, and its catalogue, found through NLSPATH and the
// library's template. Start-up warns when the file was edited after the
// catalogue was compiled (the catalogue's texts win); a text that was not
// found is followed by the places that were looked in.
#include <limits.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "fork_child.h"
#include "lib_text.h"
#include "libtest.h"
#include "msg_catalog.h"
#include "msg_sources.h"

namespace {

// The room of the list of places of one kind, its terminator included: two
// lists, the warning's own words and the longest head of a report line (a
// test name of 79 characters twice, a device name of 79) fit in the 1100
// bytes of one report line, so that the line is never cut in a list. A
// longer list ends with kCutMark.
constexpr size_t kListSize = 320;
// What ends a list that did not hold every place.
const char kCutMark[] = "...";
// Numbers whose places have been named; beyond that many, none is named.
constexpr size_t kNamedMax = 256;

// The numbers whose places one warning has named.
class NamedOnce {
public:
	// True the first time for msg_no (and for none beyond kNamedMax).
	bool first(int msg_no)
	{
		pthread_mutex_lock(&lock_);
		bool found = false;
		for (size_t i = 0; i < count_ && !found; i++)
			found = named_[i] == msg_no;
		bool named = !found && count_ < kNamedMax;
		if (named)
			named_[count_++] = msg_no;
		pthread_mutex_unlock(&lock_);
		return named;
	}

	// In a child of fork: a thread that held the lock is not there. The
	// numbers named stay named, as in the parent.
	void reset_lock_in_child() { pthread_mutex_init(&lock_, nullptr); }

private:
	pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
	int named_[kNamedMax] = {};
	size_t count_ = 0;
};

NamedOnce g_program_missing;
NamedOnce g_library_missing;

// The folder that relative paths start from (the program's), with a '/'.
void working_folder(char *buf, size_t size)
{
	if (getcwd(buf, size - 1) == nullptr) {
		snprintf(buf, size, "./");
		return;
	}
	size_t len = strlen(buf);
	if (len == 0 || buf[len - 1] != '/')
		snprintf(buf + len, size - len, "/");
}

// path made absolute from the working folder; a path too long for out is
// cut short, which a report line can bear.
void absolute(char *out, size_t size, const char *folder, const char *path)
{
	int len = path[0] == '/' ? snprintf(out, size, "%s", path) : snprintf(out, size, "%s%s", folder, path);
	if (len < 0)
		out[0] = '\0';
}

// A list of places separated by commas in a buffer of its own. An item is
// taken only whole and with room left for ", ..."; the first one that is not
// ends the list with that mark (a first item longer than the whole list is
// cut and ends in "...": no whole item fits).
class PlaceList {
public:
	PlaceList(char *buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

	void add(const char *item)
	{
		if (cut_)
			return;
		const size_t mark_len = strlen(kCutMark);
		size_t sep = len_ > 0 ? 2 : 0;
		size_t item_len = strlen(item);
		// ", " and the mark, and the terminator.
		if (len_ + sep + item_len + 2 + mark_len < size_) {
			put(len_ > 0 ? ", " : "", sep);
			put(item, item_len);
			return;
		}
		cut_ = true;
		if (len_ == 0) {
			put(item, std::min(item_len, size_ - 1 - mark_len));
			put(kCutMark, mark_len);
			return;
		}
		put(", ", 2);
		put(kCutMark, mark_len);
	}

private:
	void put(const char *text, size_t n)
	{
		memcpy(buf_ + len_, text, n);
		len_ += n;
		buf_[len_] = '\0';
	}

	char *buf_;
	size_t size_;
	size_t len_ = 0;
	bool cut_ = false;
};

// One NLSPATH element with the catalogue's name and the C locale (the
// library opens catalogues in the locale "C") put in; false when it does not
// fit.
bool expand_template(char *out, size_t size, const char *element, size_t element_len, const char *name)
{
	size_t n = 0;
	for (size_t i = 0; i < element_len; i++) {
		const char *piece = nullptr;
		char one[2] = {element[i], '\0'};
		if (element[i] == '%' && i + 1 < element_len) {
			switch (element[++i]) {
			case 'N': piece = name; break;
			case 'L':
			case 'l': piece = "C"; break;
			case 't':
			case 'c': piece = ""; break;
			case '%': piece = "%"; break;
			default:
				one[0] = element[i];
				piece = one;
				break;
			}
		} else {
			piece = one;
		}
		size_t len = strlen(piece);
		if (n + len >= size)
			return false;
		memcpy(out + n, piece, len);
		n += len;
	}
	out[n] = '\0';
	return true;
}

// Calls each(path) for every catalogue path that a catalogue of name is
// looked for at: the elements of NLSPATH, then the library's template.
template <typename Each>
void for_each_catalogue_path(const char *name, Each each)
{
	const char *setting = secure_getenv("NLSPATH");
	bool template_seen = false;
	const char *start = setting != nullptr ? setting : "";
	while (*start != '\0') {
		const char *end = strchr(start, ':');
		size_t len = end != nullptr ? (size_t)(end - start) : strlen(start);
		if (len > 0) {
			if (len == strlen(msg_locale) && strncmp(start, msg_locale, len) == 0)
				template_seen = true;
			char path[PATH_MAX];
			if (expand_template(path, sizeof path, start, len, name))
				each(path);
		}
		start += len;
		if (*start == ':')
			start++;
	}
	char path[PATH_MAX];
	if (!template_seen && expand_template(path, sizeof path, msg_locale, strlen(msg_locale), name))
		each(path);
}

bool newer(const struct stat &a, const struct stat &b)
{
	if (a.st_mtim.tv_sec != b.st_mtim.tv_sec)
		return a.st_mtim.tv_sec > b.st_mtim.tv_sec;
	return a.st_mtim.tv_nsec > b.st_mtim.tv_nsec;
}

bool regular_file(const char *path, struct stat *st)
{
	return stat(path, st) == 0 && S_ISREG(st->st_mode);
}

}  // namespace

namespace {

// The program's message file as start-up opened it.
struct NotedFile {
	bool valid = false;
	char path[KIV_MSGFNAME_SIZE];
	struct stat st;
};
NotedFile g_noted;

// The first candidate that is a regular file, for a program whose own file
// start-up did not open.
__attribute__((noinline)) bool search_msgfile(char *msgfile, size_t size, struct stat *st)
{
	size_t count;
	const char *const *candidates = msgfile_candidates(&count);
	for (size_t i = 0; i < count; i++) {
		char path[PATH_MAX];
		int len = snprintf(path, sizeof path, candidates[i], test_name);
		if (len > 0 && (size_t)len < sizeof path && (size_t)len < size && regular_file(path, st)) {
			memcpy(msgfile, path, (size_t)len + 1);
			return true;
		}
	}
	return false;
}

__attribute__((noinline)) void warn_stale(const char *msgfile, const char *catalogue)
{
	char folder[PATH_MAX];
	working_folder(folder, sizeof folder);
	char msg_abs[PATH_MAX], cat_abs[PATH_MAX];
	if (realpath(msgfile, msg_abs) == nullptr)
		absolute(msg_abs, sizeof msg_abs, folder, msgfile);
	if (realpath(catalogue, cat_abs) == nullptr)
		absolute(cat_abs, sizeof cat_abs, folder, catalogue);
	kiv_message(0, KIV_WARNING, nullptr, 0,
		    lib_text(4400, "\"The message file %s is newer than the catalogue %s: the "
				   "catalogue's texts are used until gencat compiles it again.\""),
		    msg_abs, cat_abs);
}

}  // namespace

void msg_sources_note_msgfile(const char *path, FILE *fp)
{
	g_noted.valid = snprintf(g_noted.path, sizeof g_noted.path, "%s", path) < (int)sizeof g_noted.path &&
			fstat(fileno(fp), &g_noted.st) == 0 && S_ISREG(g_noted.st.st_mode);
}

void msg_sources_check_stale(void)
{
	if (kiv_catd == (nl_catd)-1)
		return;
	char searched[KIV_MSGFNAME_SIZE];
	const char *msgfile = g_noted.path;
	struct stat msg_stat = g_noted.st;
	if (!g_noted.valid) {
		if (!search_msgfile(searched, sizeof searched, &msg_stat))
			return;
		msgfile = searched;
	}

	// The catalogue that catopen opened is the first one on the path.
	bool found = false;
	for_each_catalogue_path(test_name, [&](const char *path) {
		struct stat cat_stat;
		if (found || !regular_file(path, &cat_stat))
			return;
		found = true;
		if (newer(msg_stat, cat_stat))
			warn_stale(msgfile, path);
	});
}

namespace {

// The message files and catalogues of name that were looked in, each list
// separated by commas and made absolute from the program's folder; sizes at
// least sizeof kCutMark.
void places_looked_in(const char *name, char *files, size_t files_size, char *catalogues, size_t catalogues_size)
{
	char folder[PATH_MAX];
	working_folder(folder, sizeof folder);
	PlaceList file_list(files, files_size);
	size_t count;
	const char *const *candidates = msgfile_candidates(&count);
	for (size_t i = 0; i < count; i++) {
		char path[PATH_MAX], abs_path[PATH_MAX];
		snprintf(path, sizeof path, candidates[i], name);
		absolute(abs_path, sizeof abs_path, folder, path);
		file_list.add(abs_path);
	}
	PlaceList catalogue_list(catalogues, catalogues_size);
	for_each_catalogue_path(name, [&](const char *path) {
		char abs_path[PATH_MAX];
		absolute(abs_path, sizeof abs_path, folder, path);
		catalogue_list.add(abs_path);
	});
}

}  // namespace

void msg_sources_reset_in_child()
{
	g_program_missing.reset_lock_in_child();
	g_library_missing.reset_lock_in_child();
}

void msg_sources_report_missing(int msg_no)
{
	if (!g_program_missing.first(msg_no))
		return;
	char files[kListSize], catalogues[kListSize];
	places_looked_in(test_name, files, sizeof files, catalogues, sizeof catalogues);
	kiv_message(0, KIV_WARNING, nullptr, 0,
		    lib_text(4401, "\"Message %d was looked for in the message files %s and in the "
				   "catalogues %s.\""),
		    msg_no, files, catalogues);
}

void msg_sources_report_library_missing(int msg_no)
{
	if (!g_library_missing.first(msg_no))
		return;
	char files[kListSize], catalogues[kListSize];
	places_looked_in("libtest", files, sizeof files, catalogues, sizeof catalogues);
	kiv_message(0, KIV_WARNING, nullptr, 0,
		    lib_text(4402, "\"The library's text for message %d was not found: it was looked for in "
				   "the message files %s and in the catalogues %s; the built-in text is used.\""),
		    msg_no, files, catalogues);
}
