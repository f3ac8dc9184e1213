/*
 * The main loop: it answers the requests of the command queue one at a
 * time, each with one reply that carries the request's number back (so that
 * only its client takes it), until the queue goes.
 */
#ifndef DIAGMOND_REQUEST_LOOP_H
#define DIAGMOND_REQUEST_LOOP_H

namespace agent {

/* Answers requests until the command queue goes. 0 when it went because the
 * agent stops, 1 when it failed. */
int serve_requests();

}  // namespace agent

#endif
