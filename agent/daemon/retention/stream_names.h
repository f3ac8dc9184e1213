/*
 * Which names in the results folder are result streams: RUNID.jsonl, not
 * hidden. Shared by the passes that remove streams by age and by size.
 */
#ifndef DIAGMOND_STREAM_NAMES_H
#define DIAGMOND_STREAM_NAMES_H

/* True when name is a result stream's file name. */
bool results_stream_name(const char *name);

/* True when name is the stream of the run running_id ("" : none runs). */
bool results_running_stream(const char *name, const char *running_id);

#endif
