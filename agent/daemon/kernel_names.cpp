/*
 * Copies a name byte by byte into a reply, writing some bytes as %XX: "idle.opt" comes out as
 * "%69dle.opt".
 */
#include "kernel_names.h"

#include <stdio.h>
#include <string.h>

void kernel_name_put(char *out, size_t size, const char *name)
{
	size_t used = 0;
	for (const char *p = name; *p != '\0'; p++) {
		unsigned char c = (unsigned char)*p;
		bool escape = c < '!' || c > '~' || c == '%' || c == ',' || (c == 'i' && strncmp(p, "idle", 4) == 0);
		size_t need = escape ? 3 : 1;
		// Keeps a byte for the terminator; an escape is never split.
		if (used + need + 1 > size)
			break;
		if (escape)
			snprintf(out + used, 4, "%%%02X", c);
		else
			out[used] = (char)c;
		used += need;
	}
	if (size > 0)
		out[used] = '\0';
}
