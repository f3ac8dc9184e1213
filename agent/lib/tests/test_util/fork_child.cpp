/*
 * Resets the library's inherited state in a child of fork, where only the forking thread lives on.
 */
#include "fork_child.h"

#include "lib_locks.h"
#include "process_end.h"
#include "report_delivery.h"

void lib_fork_child()
{
	// Mutexes that the forking thread itself took stay locked.
	lib_locks_reset_in_child();
	report_queue_forget_in_child();
	held_reports_forget_in_child();
	lib_end_reset_in_child();
	system_waits_reset_in_child();
	console_hold_reset_in_child();
	msg_sources_reset_in_child();
	msg_formats_reset_in_child();
	relay_reset_in_child();
}
