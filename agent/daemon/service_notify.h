/*
 * Readiness for the init system: under a systemd unit of Type=notify, the
 * agent tells systemd on the socket named by NOTIFY_SOCKET when it is ready
 * (its queues and pid file are in place) and when it stops. Without that
 * setting nothing is sent.
 */
#ifndef DIAGMOND_SERVICE_NOTIFY_H
#define DIAGMOND_SERVICE_NOTIFY_H

/* Takes the socket's name from the environment and removes it there, so that
 * the agent's tests do not inherit it. Call once, before threads start. */
void service_notify_init(void);

/* Sends one state text ("READY=1", "STOPPING=1"); failures are logged. */
void service_notify(const char *state);

#endif
