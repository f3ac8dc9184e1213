#!/bin/sh
# Installs what building and testing need on a fresh Debian-like machine:
# a C++ compiler, CMake, GoogleTest, pkg-config, and mandoc, which checks the
# manual pages. gencat comes with the C library.
# Runs apt-get only for what is missing; needs the super-user then.
set -eu

missing=""
command -v cmake >/dev/null 2>&1 || missing="$missing cmake"
command -v g++ >/dev/null 2>&1 || missing="$missing g++"
command -v make >/dev/null 2>&1 || missing="$missing make"
[ -f /usr/include/gtest/gtest.h ] || missing="$missing libgtest-dev"
command -v gencat >/dev/null 2>&1 || missing="$missing libc-bin"
command -v pkg-config >/dev/null 2>&1 || missing="$missing pkg-config"
command -v mandoc >/dev/null 2>&1 || missing="$missing mandoc"
# The OCP output checker that the results stream tests run needs it.
python3 -c 'import jsonschema' >/dev/null 2>&1 || missing="$missing python3-jsonschema"
# The peers of the agent's fleet features: syslog, metrics parser, rotation, unit check.
[ -x /usr/sbin/rsyslogd ] || missing="$missing rsyslog"
[ -x /usr/sbin/logrotate ] || missing="$missing logrotate"
/usr/bin/python3 -c 'import prometheus_client' >/dev/null 2>&1 || missing="$missing python3-prometheus-client"
command -v systemd-analyze >/dev/null 2>&1 || missing="$missing systemd"

if [ -n "$missing" ]; then
	echo "setup: installing$missing"
	apt-get update -q
	DEBIAN_FRONTEND=noninteractive apt-get install -y -q $missing
fi
