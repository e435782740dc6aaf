#!/bin/sh
# Runs the given command in a network namespace of its own, whose loopback holds only what the
# command itself binds. Tests that take fixed loopback ports (the relay's 127.0.0.1:17861, the
# fake GitHub hosts' 127.0.0.2-5:443) then run side by side instead of one after another.
# Creating the namespace needs root (CAP_SYS_ADMIN); CMake tries it once and falls back to a lock.
# ip lives in sbin, which a user's PATH may leave out.
PATH=$PATH:/usr/sbin:/sbin exec unshare --net sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
