/*
 * How the kernel writes names into its replies. A name
 * in a busy reply is written with %XX for '%', ',', bytes outside '!'..'~' and
 * the 'i' that begins "idle", so that no file or program name can make a busy
 * reply look idle to a launcher that looks for "idle" anywhere.
 */
#ifndef DIAGMOND_KERNEL_NAMES_H
#define DIAGMOND_KERNEL_NAMES_H

#include <stddef.h>

/* Writes name into out (size bytes, always terminated). */
void kernel_name_put(char *out, size_t size, const char *name);

#endif
