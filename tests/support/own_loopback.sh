#!/bin/sh
# Runs the given command in a network namespace of its own, whose loopback holds only what the
# command itself binds. Tests that take fixed loopback ports (the relay's 127.0.0.1:17861, the
# fake GitHub hosts' 127.0.0.2-5:443) then run side by side instead of one after another.
# Creating the namespace needs root (CAP_SYS_ADMIN); a user makes it inside an unprivileged user
# namespace of its own (Debian 12 allows them), where the command runs as that namespace's root
# and may bind every port, its files still the user's. CMake tries it once and falls back to a
# lock where neither is allowed.
# ip lives in sbin, which a user's PATH may leave out.
PATH=$PATH:/usr/sbin:/sbin
user=
unshare --net true 2>/dev/null || user='--user --map-root-user'
# shellcheck disable=SC2086 # $user is two options or none
exec unshare $user --net sh -c 'ip link set lo up && exec "$@"' own-loopback "$@"
