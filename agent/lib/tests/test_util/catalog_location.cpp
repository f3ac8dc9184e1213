// Finding the message text files, and widening the catalogue search path.
// Every path is relative to the program's folder, which start-up has made the
// working folder.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib_text.h"
#include "libtest.h"
#include "msg_catalog.h"
#include "msg_sources.h"

namespace {

// Tried in this order; message text files always lie under the locale "C".
const char *const kCandidates[] = {
	"../locale/C/LC_MESSAGES/%s.msg",
	"../../locale/C/LC_MESSAGES/%s.msg",
	"../../../locale/C/LC_MESSAGES/%s.msg",
	"./%s.msg",
};

// The NLSPATH setting when there was none before; putenv keeps using it.
constexpr size_t kStaticSettingSize = 80;
char g_nlspath_setting[kStaticSettingSize];

// Opens the first candidate for name that exists, leaving its path in
// msgfname. A candidate whose path would not fit msgfname is skipped.
FILE *open_first_candidate(const char *name)
{
	for (const char *format : kCandidates) {
		char path[KIV_MSGFNAME_SIZE];
		int len = snprintf(path, sizeof path, format, name);
		if (len < 0 || (size_t)len >= sizeof path)
			continue;
		memcpy(msgfname, path, (size_t)len + 1);
		FILE *fp = fopen(msgfname, "re");
		if (fp != nullptr)
			return fp;
	}
	return nullptr;
}

void nlspath_warning()
{
	kiv_message(0, KIV_WARNING, nullptr, 0,
		    lib_text(4300, "\"Could not set environment variable NLSPATH.\""));
}

}  // namespace

const char *const *msgfile_candidates(size_t *count)
{
	*count = sizeof kCandidates / sizeof kCandidates[0];
	return kCandidates;
}

extern "C" void testmsg_init(void)
{
	FILE *fp = open_first_candidate(test_name);
	// Without its own texts a program does not get the library's file either.
	if (fp == nullptr)
		return;
	msg_sources_note_msgfile(msgfname, fp);
	read_msgfile(fp);
	fclose(fp);
	testmsg_init_libtest();
}

extern "C" void testmsg_init_libtest(void)
{
	FILE *fp = open_first_candidate("libtest");
	if (fp == nullptr)
		return;
	read_msgfile_libt(fp);
	fclose(fp);
}

extern "C" void set_nlspath(void)
{
	// In secure execution the C library has already dropped NLSPATH; the
	// program's own template (relative to its folder) is all that is added.
	const char *old = secure_getenv("NLSPATH");
	char *setting;
	if (old != nullptr) {
		size_t size = strlen(old) + strlen(msg_locale) + 12;
		setting = (char *)malloc(size);
		if (setting == nullptr) {
			nlspath_warning();
			return;
		}
		snprintf(setting, size, "NLSPATH=%s:%s", old, msg_locale);
	} else {
		size_t size = strlen("NLSPATH=") + strlen(msg_locale) + 1;
		setting = g_nlspath_setting;
		if (size > sizeof g_nlspath_setting) {
			// A template longer than the static area gets an area of its own.
			setting = (char *)malloc(size);
			if (setting == nullptr) {
				nlspath_warning();
				return;
			}
		}
		snprintf(setting, size, "NLSPATH=%s", msg_locale);
	}
	if (putenv(setting) != 0)
		nlspath_warning();
}
