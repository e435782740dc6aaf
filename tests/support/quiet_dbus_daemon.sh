#!/bin/sh
# The session bus for keyring_session.sh, without its start-up notices on the test's output.
exec dbus-daemon "$@" 2>/dev/null
