#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for tests and benchmarks: Debian's
# postgresql-15 binaries, a data directory in DIR, a unix socket in DIR
# only (no TCP), run as an unprivileged user when started by root.
#
#   pg-cluster.sh start DIR [standby-of PRIMARY_DIR] [owner PID]
#                                  prints the base URI; with owner, the
#                                  cluster is stopped once PID is gone
#   pg-cluster.sh createdb DIR NAME    a new empty database (prints its URI)
#   pg-cluster.sh sql DIR SQL          runs SQL in the database postgres
#   pg-cluster.sh stop DIR [immediate]
#   pg-cluster.sh restart DIR [immediate]
#   pg-cluster.sh promote DIR
#
# The URI printed is postgresql:///postgres?host=DIR&user=cairn&port=PORT;
# every step is bounded (pg_ctl -t).  Run by root, the directories above
# DIR must be open to "nobody" (mode 0711 or wider).
set -euo pipefail

cmd=${1:?usage: pg-cluster.sh start|stop|restart|promote DIR}
dir=${2:?usage: pg-cluster.sh start|stop|restart|promote DIR}
bin=${PG_BIN:-}
if [ -z "$bin" ]; then
  for v in 15 16 17 14 13; do
    if [ -x "/usr/lib/postgresql/$v/bin/initdb" ]; then bin=/usr/lib/postgresql/$v/bin; break; fi
  done
fi
if [ -z "$bin" ] || [ ! -x "$bin/initdb" ]; then
  echo "pg-cluster.sh: PostgreSQL is not installed (initdb not found; apt-get install postgresql-15)" >&2
  exit 3
fi

# Root may not run the server: the cluster belongs to "nobody" then.
as=()
if [ "$(id -u)" -eq 0 ]; then
  as=(runuser -u nobody --)
fi

mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
data=$dir/data
port_file=$dir/port

run() { "${as[@]}" "$@"; }

case $cmd in
  start)
    if [ "$(id -u)" -eq 0 ]; then chown nobody "$dir"; fi
    chmod 0755 "$dir"
    if ! run test -w "$dir"; then
      echo "pg-cluster.sh: $dir cannot be reached by the cluster's user (the directories above it need o+x)" >&2
      exit 4
    fi
    # The server's socket path must fit a sockaddr_un (107 bytes).
    if [ ${#dir} -gt 80 ]; then
      echo "pg-cluster.sh: $dir is too long a path for the server's socket" >&2
      exit 4
    fi
    if [ ! -d "$data" ]; then
      if [ "${3:-}" = standby-of ]; then
        primary=${4:?standby-of needs the DIR of the primary}
        run "$bin/pg_basebackup" -h "$primary" -p "$(cat "$primary/port")" \
          -U cairn -D "$data" -R -X stream -c fast >&2
        chmod 0700 "$data"
      else
        run "$bin/initdb" -D "$data" -U cairn --auth=trust --no-sync \
          -E UTF8 --locale=C >/dev/null
        # Streaming replication from this cluster (for standbys made of it).
        run bash -c "printf 'local replication cairn trust\n' >> '$data/pg_hba.conf'"
      fi
    fi
    # A port number that names the socket file; nothing listens on TCP.
    if [ ! -f "$port_file" ]; then
      echo $(( 20000 + RANDOM % 30000 )) > "$port_file"
    fi
    port=$(cat "$port_file")
    run "$bin/pg_ctl" -D "$data" -l "$dir/log" -w -t 60 -o \
      "-c listen_addresses='' -c unix_socket_directories='$dir' -p $port -c max_connections=200 -c wal_level=replica -c max_wal_senders=4 -c hot_standby=on" \
      start >/dev/null
    owner=""
    if [ "${3:-}" = owner ]; then owner=$4; fi
    if [ "${5:-}" = owner ]; then owner=$6; fi
    if [ -n "$owner" ]; then
      # A test killed before it could stop its cluster leaves none behind.
      nohup setsid bash -c "while kill -0 $owner 2>/dev/null; do sleep 1; done; \
        ${as[*]} '$bin/pg_ctl' -D '$data' -w -t 60 -m immediate stop" \
        >/dev/null 2>&1 </dev/null &
    fi
    echo "postgresql:///postgres?host=$dir&port=$port&user=cairn"
    ;;
  createdb)
    name=${3:?createdb needs a NAME}
    port=$(cat "$port_file")
    "$bin/createdb" -h "$dir" -p "$port" -U cairn -T template0 "$name"
    echo "postgresql:///$name?host=$dir&port=$port&user=cairn"
    ;;
  stop)
    mode=${3:-fast}
    [ -d "$data" ] || exit 0
    run "$bin/pg_ctl" -D "$data" -w -t 60 -m "$mode" stop >/dev/null || true
    ;;
  restart)
    mode=${3:-fast}
    port=$(cat "$port_file")
    run "$bin/pg_ctl" -D "$data" -l "$dir/log" -w -t 60 -m "$mode" -o \
      "-c listen_addresses='' -c unix_socket_directories='$dir' -p $port -c max_connections=200 -c wal_level=replica -c max_wal_senders=4 -c hot_standby=on" \
      restart >/dev/null
    ;;
  sql)
    port=$(cat "$port_file")
    "$bin/psql" -X -q -t -A -v ON_ERROR_STOP=1 -h "$dir" -p "$port" -U cairn \
      -d postgres -c "${3:?sql needs SQL}"
    ;;
  promote)
    run "$bin/pg_ctl" -D "$data" -w -t 60 promote >/dev/null
    ;;
  *)
    echo "pg-cluster.sh: unknown command $cmd" >&2
    exit 2
    ;;
esac
