/*
 * Installs one fork handler that runs the four resets in the child.
 */
#include "api_fork.h"

#include <pthread.h>

namespace {

pthread_once_t registered = PTHREAD_ONCE_INIT;

void api_fork_child()
{
	caller_output_reset_in_child();
	receive_wait_reset_in_child();
	request_numbers_reset_in_child();
	back_off_reset_in_child();
}

void register_handler()
{
	pthread_atfork(nullptr, nullptr, api_fork_child);
}

}  // namespace

void kiv_api_fork_handler_once()
{
	// Concurrent first callers wait here until the handler is registered.
	pthread_once(&registered, register_handler);
}
