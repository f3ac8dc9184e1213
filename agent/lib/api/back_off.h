/*
 * The pauses of a client that waits for something another process must do
 * first: room on a full queue, or another client taking the reply it found.
 * Each pause is drawn at random around a length that doubles from
 * KIV_BACK_OFF_FIRST_US up to KIV_BACK_OFF_MAX_US, from numbers of the
 * process's own: two clients that start waiting at one moment do not keep
 * waking at the same moments, each finding the other's reply first.
 */
#ifndef KIV_BACK_OFF_H
#define KIV_BACK_OFF_H

enum { KIV_BACK_OFF_FIRST_US = 50, KIV_BACK_OFF_MAX_US = 10000 };

/*
 * Sleeps the pause that follows one of length pause_us (0 before the first)
 * and returns the length it stands for, to be passed to the next call: the
 * sleep itself is between half of it and half as much again.
 */
int kiv_back_off(int pause_us);

#endif
