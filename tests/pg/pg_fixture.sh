#!/usr/bin/env bash
# A throw-away PostgreSQL server for one test run.
#
#   pg_fixture.sh start <dir>   initdb, start on a free 127.0.0.1 port, write <dir>/params
#   pg_fixture.sh stop <dir>    stop the server and remove its files
#
# <dir>/params holds the connection parameters as key=value lines (host, port,
# user, password, dbname); the test helper library reads it. The superuser's
# password deliberately holds blanks, quotes, backslashes and URI delimiters so
# that every test run proves parameters reach the client unchanged.
set -euo pipefail

cmd=${1:?usage: pg_fixture.sh start|stop <dir>}
dir=${2:?usage: pg_fixture.sh start|stop <dir>}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)

bindir=${ORVO_PG_BINDIR:-}
if [ -z "$bindir" ]; then
  for d in /usr/lib/postgresql/15/bin "$(pg_config --bindir 2>/dev/null || true)"; do
    if [ -n "$d" ] && [ -x "$d/initdb" ]; then bindir=$d; break; fi
  done
fi
[ -x "$bindir/initdb" ] || { echo "pg_fixture: no PostgreSQL server binaries found (install postgresql-15)" >&2; exit 1; }

# PostgreSQL refuses to run as root: then the server runs as "postgres".
as_pg() {
  if [ "$(id -u)" -eq 0 ]; then
    runuser -u postgres -- "$@"
  else
    "$@"
  fi
}

# The server's files live under the build tree when the server's user can
# reach it, else in a private temporary folder whose path is kept in <dir>.
location_file="$dir/location"

stop_server() {
  local root=""
  [ -f "$location_file" ] && root=$(cat "$location_file")
  if [ -n "$root" ] && [ -f "$root/data/postmaster.pid" ]; then
    as_pg "$bindir/pg_ctl" -D "$root/data" -m fast -w -t 30 stop >/dev/null 2>&1 ||
      as_pg "$bindir/pg_ctl" -D "$root/data" -m immediate -w -t 30 stop >/dev/null 2>&1 || true
  fi
  if [ -n "$root" ] && [ "$root" != "$dir/server" ]; then rm -rf "$root"; fi
  rm -rf "$dir/server" "$dir/params" "$location_file"
}

# A free port from below the kernel's range, where no other test's held
# port or outgoing connection can take it before the server binds it.
free_port() {
  PYTHONPATH="$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")/../testsupport" \
    python3 -c 'from ports import free_port; print(free_port())'
}

case "$cmd" in
stop)
  stop_server
  ;;
start)
  stop_server  # a server left over from an interrupted run
  root="$dir/server"
  mkdir -p "$root"
  if [ "$(id -u)" -eq 0 ]; then
    chown postgres: "$root"
    if ! runuser -u postgres -- test -w "$root"; then
      rm -rf "$root"
      root=$(mktemp -d /tmp/orvo-pgtest.XXXXXX)
      chown postgres: "$root"
    fi
  fi
  chmod 0700 "$root"
  echo "$root" >"$location_file"

  password="$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n') p@ss:w/rd?x=1&y#z%20'\"\\"
  user=orvo_test
  printf '%s\n' "$password" >"$root/pwfile"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$root/pwfile"
  chmod 0600 "$root/pwfile"
  as_pg "$bindir/initdb" -D "$root/data" -U "$user" --pwfile="$root/pwfile" \
    --auth-local=trust --auth-host=scram-sha-256 -E UTF8 --locale=C.UTF-8 --no-sync \
    >"$root/initdb.log" 2>&1 || { cat "$root/initdb.log" >&2; exit 1; }
  rm -f "$root/pwfile"
  mkdir -p "$root/socket"
  [ "$(id -u)" -eq 0 ] && chown postgres: "$root/socket"

  # Tests need no durability; ORVO_PG_DURABILITY=settable leaves it to the
  # server's settings (ALTER SYSTEM), as benchmarks that compare it need.
  relaxed="-c fsync=off -c synchronous_commit=off -c full_page_writes=off"
  [ "${ORVO_PG_DURABILITY:-}" = settable ] && relaxed=""
  started=""
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if as_pg "$bindir/pg_ctl" -D "$root/data" -l "$root/server.log" -w -t 60 \
      -o "-c listen_addresses=127.0.0.1 -p $port -c unix_socket_directories=$root/socket -c max_connections=400 $relaxed" \
      start >/dev/null 2>&1; then
      started=1
      break
    fi
  done
  [ -n "$started" ] || { echo "pg_fixture: the server did not start" >&2; cat "$root/server.log" >&2 || true; exit 1; }

  tmp="$dir/params.tmp"
  {
    echo "host=127.0.0.1"
    echo "port=$port"
    echo "user=$user"
    echo "password=$password"
    echo "dbname=postgres"
  } >"$tmp"
  chmod 0600 "$tmp"
  mv "$tmp" "$dir/params"
  echo "PostgreSQL test server on 127.0.0.1:$port ($root)"
  ;;
*)
  echo "usage: pg_fixture.sh start|stop <dir>" >&2
  exit 2
  ;;
esac
