/*
 * The channel in a child of fork. A threaded client may fork while another
 * of its threads writes to the caller (caller_output.h) or waits for a reply
 * (bounded_receive.h): the child has only the thread that forked, and the
 * state those calls keep is made the child's own by one handler run in the
 * child. The write lock is free, the receive's turn to block is free, the
 * signals whose actions the parent's calls had borrowed have the program's
 * actions back, the child numbers its requests from a start of its own
 * (request_id.h) and draws its pauses from numbers of its own (back_off.h). Nothing is taken before the fork: fork never waits for a
 * write to a caller who does not read, nor for a reply.
 */
#ifndef KIV_API_FORK_H
#define KIV_API_FORK_H

// Registers the handler with pthread_atfork, once in the process; called by
// each call below before it first changes any of that state.
void kiv_api_fork_handler_once();

// In the child (each in the file of its state, async-signal-safe calls only).
void caller_output_reset_in_child();
void receive_wait_reset_in_child();
void request_numbers_reset_in_child();
void back_off_reset_in_child();

#endif
