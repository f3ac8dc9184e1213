/*
 * What the kiv.prom that an earlier agent left says of the last run: a
 * collector alerts on a failed or long-past last run, so a new agent goes on
 * from those figures instead of starting without any.
 */
#ifndef DIAGMOND_PROM_PREVIOUS_H
#define DIAGMOND_PROM_PREVIOUS_H

struct prom_previous {
	int have_last_run;	/* the three figures below were all there */
	int last_run_passed;
	double last_run_end;	/* Unix time */
	double last_run_seconds;
	int run_active;		/* a run went when the file was written */
};

/* Reads file_name in the folder dir_fd when it is a regular file of root's;
 * what is not there (or not well-formed) is left 0. */
void prom_previous_read(int dir_fd, const char *file_name, struct prom_previous *p);

#endif
