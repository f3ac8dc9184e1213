/*
 * Whether the client that sent a numbered request may still take its reply.
 */
#ifndef KIV_REQUEST_CLIENT_H
#define KIV_REQUEST_CLIENT_H

#include "request_id.h"

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 when the process that id names is the one that sent the request and has
 * not ended: it exists, is not a zombie (ended, not yet waited for), and did
 * not start after the request was sent (a later process under the same pid).
 * 0 when it is gone. Where its state cannot be read, a process that exists
 * counts as the client.
 */
int kiv_request_client_alive(const struct kiv_request_id *id);

#ifdef __cplusplus
}
#endif

#endif
