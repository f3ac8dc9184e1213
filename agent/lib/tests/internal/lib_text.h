// The library's own texts: message set 1 of the compiled catalogue "libtest",
// with a built-in default for each number.
#ifndef LIBTEST_LIB_TEXT_H
#define LIBTEST_LIB_TEXT_H

#include <nl_types.h>

#include "libtest.h"

inline const char *lib_text(int number, const char *builtin)
{
	return catgets(lib_catd, 1, number, builtin);
}

#endif
