# Sourced by scripts/run and scripts/package-check, as root in their private
# network namespace, from the top of the checkout.
#
# start_private_dovecot starts the tests' private Dovecot and returns once a
# login works. Its files are in a fresh directory under /tmp, which Dovecot's
# unprivileged processes reach whatever the modes of the checkout's parents.
# When the shell exits, the server stops and the directory goes; if the shell
# failed, the server's log goes to standard error first.

dovecot_dir=""
dovecot_pid=""

stop_private_dovecot() {
	local status=$?
	[ -z "$dovecot_pid" ] || { kill "$dovecot_pid" 2>/dev/null; wait "$dovecot_pid" 2>/dev/null; } || true
	if [ "$status" -ne 0 ] && [ -f "$dovecot_dir/dovecot.log" ]; then
		echo "--- the private Dovecot's log:" >&2
		cat "$dovecot_dir/dovecot.log" >&2
	fi
	rm -rf "$dovecot_dir"
}

start_private_dovecot() {
	dovecot_dir=$(mktemp -d /tmp/ostrel-dovecot-XXXXXX)
	trap stop_private_dovecot EXIT
	tests/support/private-dovecot "$dovecot_dir" </dev/null &
	dovecot_pid=$!
	python3 tests/support/imap_peer.py wait-login 30
}
