#include "report_artifact.h"

namespace {

const char *log_severity(int type)
{
	switch (type) {
	case RT_FATAL: return "FATAL";
	case RT_ERROR: return "ERROR";
	case RT_WARNING: return "WARNING";
	case RT_TRACE:
	case RT_DEBUG: return "DEBUG";
	default: return "INFO";
	}
}

}  // namespace

bool report_is_failure(const struct parsed_report *r)
{
	return r->type == RT_FATAL || r->type == RT_ERROR;
}

void report_artifact(const struct parsed_report *r, bool in_step, struct json_text *j)
{
	if (in_step && report_is_failure(r)) {
		json_raw(j, "\"diagnosis\":{\"verdict\":");
		if (r->numbered)
			json_str(j, r->tag, r->tag_len);
		else
			json_cstr(j, report_type_name(r->type));
		json_raw(j, ",\"type\":\"FAIL\",\"message\":");
		json_str(j, r->text, r->text_len);
		json_raw(j, "}");
		return;
	}
	json_raw(j, "\"log\":{\"severity\":\"");
	json_raw(j, log_severity(r->type));
	json_raw(j, "\",\"message\":");
	// A log is the whole line, as the agent's log shows it.
	json_str(j, r->line, r->len);
	json_raw(j, "}");
}
