/*
 * The launcher's name as its reports carry it and as it takes the kernel
 * session: it reports through the library as the tests do, but is never one
 * of the kernel's tests.
 */
#ifndef DIAGMOND_LAUNCHER_NAME_H
#define DIAGMOND_LAUNCHER_NAME_H

#define LAUNCHER_NAME "tolvar"

#endif
