// Reader of message text files: a reduced gencat source with comment lines
// ("$..."), blank lines and message lines ("NUMBER TEXT"), no sets and no
// quoting. Texts are stored once and never freed.
#include <ctype.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "lib_text.h"
#include "libtest.h"
#include "msg_catalog.h"

struct msg_entry *testmsgp[KIV_MSG_TABLE_SIZE];
int msgno = 0;
struct msg_entry *testmsgp_lib[KIV_MSG_TABLE_SIZE];
int msgnoL = 0;

int oneLibtest = 0;
int lineno = 0;
int ateof = 0;
int text_len = 0;
char msgfname[KIV_MSGFNAME_SIZE];

namespace {

// The largest value to which one more decimal digit may be added.
constexpr int kNumberGuard = 214748364;

// Set by get_text: the entry it made, or nullptr when none was stored (table
// full, or no memory for the library's table).
msg_entry *g_new_entry = nullptr;
// The file being read has filled its table and said so once.
bool g_table_full_reported = false;

msg_entry **target_table()
{
	return oneLibtest ? testmsgp_lib : testmsgp;
}

int &target_count()
{
	return oneLibtest ? msgnoL : msgno;
}

void report_reading_problem(int exit_code, int type, const char *builtin)
{
	kiv_message(exit_code, type, nullptr, 0, lib_text(6000, builtin), msgfname, lineno);
}

// Reads one text up to its end into buf (at most KIV_MSG_TEXT_MAX characters;
// the rest of an overlong text is read and dropped) and returns its length.
int read_text(FILE *fp, char *buf)
{
	int len = 0;
	for (;;) {
		int ch = getc(fp);
		if (ch == EOF) {
			ateof = -1;
			break;
		}
		if (ch == '\n') {
			lineno++;
			break;
		}
		if (ch == '\\') {
			int esc = getc(fp);
			if (esc == EOF) {
				// A backslash as the file's last character: the text read so
				// far stands.
				ateof = -1;
				break;
			}
			switch (esc) {
			case 'b': ch = '\b'; break;
			case 'f': ch = '\f'; break;
			case 'n': ch = '\n'; break;
			case 'r': ch = '\r'; break;
			case 't': ch = '\t'; break;
			case 'v': ch = '\v'; break;
			case '\n': {
				lineno++;
				int next = getc(fp);
				if (next == EOF) {
					ateof = -1;
					goto done;
				}
				if (next == '\n') {
					lineno++;
					goto done;
				}
				ungetc(next, fp);
				continue;
			}
			default: ch = esc; break;
			}
		}
		if (len < KIV_MSG_TEXT_MAX)
			buf[len++] = (char)ch;
	}
done:
	buf[len] = '\0';
	return len;
}

void message_line(FILE *fp, int first_digit)
{
	int number = get_number(fp, first_digit);
	if (number == 0) {
		report_reading_problem(0, KIV_INFO, "\"%s line %d: invalid msg_id\"");
		skip_line(fp);
		return;
	}

	int next = getc(fp);
	if (next == '\n' || next == EOF) {
		report_reading_problem(0, KIV_INFO, "\"%s line %d: empty message\"");
		if (next == '\n')
			lineno++;
		else
			ateof = -1;
		return;
	}
	// One blank separates number and text; any other character starts the text.
	if (next != ' ' && next != '\t')
		ungetc(next, fp);

	int &count = target_count();
	if (count >= KIV_MSG_TABLE_SIZE) {
		char discard[KIV_MSG_TEXT_MAX + 1];
		int at_line = lineno;
		read_text(fp, discard);
		if (!g_table_full_reported) {
			g_table_full_reported = true;
			kiv_message(0, KIV_INFO, nullptr, 0,
				    lib_text(6000, "\"%s line %d: more than %d messages, the rest is ignored\""),
				    msgfname, at_line, (int)KIV_MSG_TABLE_SIZE);
		}
		return;
	}

	get_text(fp);
	if (g_new_entry != nullptr) {
		g_new_entry->msg_no = number;
		count++;
	}
}

}  // namespace

extern "C" void skip_line(FILE *fp)
{
	int ch;
	while ((ch = getc(fp)) != EOF) {
		if (ch == '\n') {
			lineno++;
			return;
		}
	}
	ateof = -1;
}

extern "C" int get_number(FILE *fp, int first)
{
	// The significant digits, kept for the overflow report.
	char digits[64];
	size_t ndigits = 0;
	int value = 0;
	int overflows = 0;

	for (int ch = first;;) {
		if (value > kNumberGuard || (value == kNumberGuard && ch > '7'))
			overflows++;
		// Past 2147483647 the value wraps around in 32 bits.
		value = (int)((unsigned)value * 10u + (unsigned)(ch - '0'));
		if ((ndigits > 0 || ch != '0') && ndigits < sizeof digits - 1)
			digits[ndigits++] = (char)ch;
		ch = getc(fp);
		if (ch == EOF || !isdigit(ch)) {
			ungetc(ch, fp);
			break;
		}
	}
	digits[ndigits] = '\0';

	for (int i = 0; i < overflows; i++)
		kiv_message(9860, KIV_ERROR, nullptr, 0,
			    lib_text(6000, "\"%s line %d: number too large (%s)\""), msgfname, lineno,
			    digits);
	return value;
}

extern "C" void get_text(FILE *fp)
{
	char text[KIV_MSG_TEXT_MAX + 1];
	text_len = read_text(fp, text);

	g_new_entry = nullptr;
	int index = target_count();
	if (index >= KIV_MSG_TABLE_SIZE)
		return;

	msg_entry *entry = (msg_entry *)malloc(offsetof(msg_entry, text) + (size_t)text_len + 1);
	if (entry == nullptr) {
		// Without its own texts the program cannot report sensibly; the
		// library's texts have built-in defaults, so a missing one is dropped.
		if (!oneLibtest)
			kiv_message(9880, KIV_FATAL, nullptr, 0,
				    lib_text(8000, "\"Function malloc failed (%s).\""), strerror(errno));
		return;
	}
	entry->msg_no = 0;
	memcpy(entry->text, text, (size_t)text_len + 1);
	target_table()[index] = entry;
	g_new_entry = entry;
}

extern "C" void read_msgfile(FILE *fp)
{
	ateof = 0;
	lineno = 1;
	target_count() = 0;
	g_table_full_reported = false;

	while (!ateof) {
		int ch;
		do
			ch = getc(fp);
		while (ch == ' ' || ch == '\t');

		if (ch == EOF)
			break;
		if (ch == '$') {
			// Comments, and every gencat directive: one table per file.
			skip_line(fp);
		} else if (ch == '\n') {
			lineno++;
		} else if (isdigit(ch)) {
			message_line(fp, ch);
		} else {
			report_reading_problem(0, KIV_INFO, "\"%s line %d: invalid message line\"");
			skip_line(fp);
		}
	}
}

extern "C" void read_msgfile_libt(FILE *fp)
{
	oneLibtest = 1;
	read_msgfile(fp);
	oneLibtest = 0;
}
