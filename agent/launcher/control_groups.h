// The control groups a root program takes with it from its caller.
#ifndef TOLVAR_CONTROL_GROUPS_H
#define TOLVAR_CONTROL_GROUPS_H

#include <stddef.h>

// Moves the process into init's group in every hierarchy mounted here where
// it is elsewhere. Each is tried; a failing one stops none of the others.
void control_groups_join_init(void);

// 1 with the group named in why when the process is in a group whose folder
// is not root's (one that its owner may freeze, kill or limit), 0 when not.
int control_groups_foreign(char *why, size_t whylen);

#endif
