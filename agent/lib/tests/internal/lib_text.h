// The library's own texts: message set 1 of the compiled catalogue "libtest",
// with a built-in default for each number.
#ifndef LIBTEST_LIB_TEXT_H
#define LIBTEST_LIB_TEXT_H

#include <nl_types.h>

#include "libtest.h"
#include "msg_check.h"

// The catalogue's text is used only when it takes the arguments that the
// built-in text takes.
inline const char *lib_text(int number, const char *builtin)
{
	const char *found = catgets(lib_catd, 1, number, builtin);
	if (found == builtin || found == nullptr)
		return builtin;
	return check_library_text(number, found, builtin);
}

#endif
