// The "name=value" lines that the host tests' child processes print.
#ifndef HOST_FIELDS_H
#define HOST_FIELDS_H

#include <map>
#include <sstream>
#include <string>

inline std::map<std::string, std::string> fields(const std::string &out)
{
	std::map<std::string, std::string> m;
	std::stringstream lines(out);
	std::string line;
	while (std::getline(lines, line)) {
		size_t eq = line.find('=');
		if (eq != std::string::npos)
			m[line.substr(0, eq)] = line.substr(eq + 1);
	}
	return m;
}

#endif
