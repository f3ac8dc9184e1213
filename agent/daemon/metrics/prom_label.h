/*
 * A test's name as a label value of kiv.prom. The file must be UTF-8 with no
 * control byte in it, or the whole of it is lost to the collector, so a name
 * is shown as the agent's log shows outside text: bytes below 0x20, 0x7f,
 * bytes from 0x80 up that are not UTF-8 or that encode a C1 control become
 * \xHH, and so does a backslash (\x5c), so that no two names show alike and
 * the shown form leads back to the name. In the file each backslash of that
 * form is written \\ and a double quote \".
 */
#ifndef DIAGMOND_PROM_LABEL_H
#define DIAGMOND_PROM_LABEL_H

#include <stddef.h>

#include "report_fields.h"

/* The longest label value of a name of REPORT_NAME_MAX bytes: 5 bytes of
 * the file (\\xHH) for each. */
enum { PROM_LABEL_MAX = 5 * REPORT_NAME_MAX };

/* Writes the label value of name into out (size bytes, at least 1), always
 * terminated; an escape that does not fit whole is left out with the rest.
 * The length written. */
size_t prom_label_put(const char *name, char *out, size_t size);

/* The name whose label value is exactly [text, end) as prom_label_put
 * writes it, into name (size bytes); false when those bytes are not the
 * value of any name that fits. */
bool prom_label_take(const char *text, const char *end, char *name, size_t size);

#endif
