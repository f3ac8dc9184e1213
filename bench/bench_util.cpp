/*
 * Gives the benchmarks their clock, round count, load line and median, and measures whole program
 * runs. run_once forks, execs and waits, then joins the monotonic clock with the kernel's resource
 * count for that child. process_cpu_ms instead reads a process that is still running, through
 * /proc. The functions share no state and need no order of calls.
 */
#include "bench_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>

int bench_rounds(int default_rounds)
{
	const char *text = getenv("BENCH_ROUNDS");
	int rounds = text != nullptr ? atoi(text) : default_rounds;
	// atoi reads text that is no number as 0, so BENCH_ROUNDS=abc and BENCH_ROUNDS=3 both give 5
	// rounds.
	return rounds >= 5 ? rounds : 5;
}

std::string machine_load()
{
	char text[128] = "?";
	if (FILE *fp = fopen("/proc/loadavg", "r")) {
		if (fgets(text, sizeof text, fp) == nullptr)
			text[0] = '\0';
		fclose(fp);
	}
	std::string load = text;
	while (!load.empty() && load.back() == '\n')
		load.pop_back();
	cpu_set_t set;
	int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
	return "load average " + load + "; " + std::to_string(cpus) + " processors usable";
}

double seconds_now()
{
	struct timespec t;
	clock_gettime(CLOCK_MONOTONIC, &t);
	return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

double process_cpu_ms(pid_t pid)
{
	std::string tasks = "/proc/" + std::to_string(pid) + "/task";
	DIR *dir = opendir(tasks.c_str());
	if (dir == nullptr)
		return -1;
	// The first field of each thread's schedstat: nanoseconds on a processor.
	double ms = 0;
	while (struct dirent *e = readdir(dir)) {
		if (e->d_name[0] == '.')
			continue;
		FILE *fp = fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
		// A thread can end between readdir and the open; it then adds 0 and the sum goes on.
		unsigned long long ns = 0;
		if (fp != nullptr) {
			if (fscanf(fp, "%llu", &ns) != 1)
				ns = 0;
			fclose(fp);
		}
		ms += (double)ns / 1e6;
	}
	closedir(dir);
	return ms;
}

RunFigures run_once(const std::vector<std::string> &argv, const std::vector<std::string> &env,
		    const std::string &cwd)
{
	RunFigures f;
	double start = seconds_now();
	pid_t pid = fork();
	if (pid == 0) {
		for (const std::string &e : env)
			putenv(const_cast<char *>(e.c_str()));
		if (!cwd.empty() && chdir(cwd.c_str()) != 0)
			_exit(126);
		int null = open("/dev/null", O_RDWR);
		dup2(null, 1);
		dup2(null, 2);
		std::vector<char *> args;
		for (const std::string &a : argv)
			args.push_back(const_cast<char *>(a.c_str()));
		args.push_back(nullptr);
		execv(args[0], args.data());
		// A failed start still yields figures: only status 127 (or 126 for the folder) tells them
		// from a real run's.
		_exit(127);
	}
	int status = 0;
	struct rusage usage;
	// wait4 gives the usage of this child; getrusage(RUSAGE_CHILDREN) would give the largest peak
	// of all the runs waited for so far.
	wait4(pid, &status, 0, &usage);
	f.wall_ms = (seconds_now() - start) * 1000.0;
	f.peak_kib = usage.ru_maxrss;
	f.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
	return f;
}

double median(std::vector<double> values)
{
	if (values.empty())
		return 0;
	std::sort(values.begin(), values.end());
	size_t n = values.size();
	// 9, 1, 4, 2 sort to 1, 2, 4, 9 and give (2 + 4) / 2 = 3.
	return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}
