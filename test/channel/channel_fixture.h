// A queue that the test owns in the kernel's place, and a child process that
// sends one command on it through kiv_cmd.
#ifndef TEST_CHANNEL_FIXTURE_H
#define TEST_CHANNEL_FIXTURE_H

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "control_cmd.h"
#include "keyfile.h"
#include "reply_timeout.h"
#include "report_queue.h"
#include "test_support.h"

// How long the kernel side waits for the child's request: the child sends it
// at once, but starting a child takes long on a loaded host or under a
// sanitizer. The wait ends as soon as the request is there.
constexpr std::chrono::seconds kRequestArrives{30};

class Channel : public ::testing::Test {
protected:
	ts::KeyFile keyfile;
	ts::OwnedQueue queue{keyfile.path(), KIV_PROJ_COMMAND};

	// Runs command in a child connected to the queue; stdout carries the
	// reply as "[text]" or "(null)", then whatever `after` prints.
	// timeout: the reply time-out setting, if any; `before` runs in the
	// child just before the command.
	ts::ProcessResult command_in_child(const std::string &command, const char *timeout = nullptr,
					   const std::function<void()> &before = {},
					   const std::function<void()> &after = {})
	{
		return ts::run_in_child([&] {
			keyfile.export_to_environment();
			if (timeout != nullptr)
				setenv(KIV_REPLY_TIMEOUT_ENV, timeout, 1);
			if (kiv_connect() != 0)
				_exit(99);
			if (before)
				before();
			char *reply = kiv_cmd(command.c_str());
			if (reply == nullptr) {
				printf("(null)");
			} else {
				printf("[%s]", reply);
				free(reply);
			}
			if (after)
				after();
		});
	}

	// Takes one request off the queue and answers it with exactly `reply`,
	// `delay` after it came.
	std::thread answer_with(const std::string &reply, std::string *request = nullptr, size_t *size = nullptr,
				std::chrono::milliseconds delay = std::chrono::milliseconds(0))
	{
		return std::thread([this, reply, request, size, delay] {
			auto got = queue.receive(kRequestArrives, KIV_REQUEST_TYPE);
			if (!got)
				return;
			if (request != nullptr)
				*request = got->text;
			if (size != nullptr)
				*size = got->text.size();
			std::this_thread::sleep_for(delay);
			// The number goes right after the reply's first zero.
			std::string bytes = reply;
			size_t zero = bytes.find('\0');
			if (zero == std::string::npos)
				zero = bytes.size(), bytes += '\0';
			bytes.insert(zero + 1, ts::request_number(got->text));
			queue.send(KIV_REPLY_TYPE, bytes);
		});
	}
};

#endif
