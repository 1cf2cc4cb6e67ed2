#!/usr/bin/env bash
# scripts/install-deps.sh as the README runs it: as root it calls apt-get
# itself (a fresh Debian 12 has no sudo), as another user it goes through
# sudo, and without sudo it says what to do. apt-get, sudo, id and
# dpkg-query are stand-ins that record their calls; one package is missing.
set -euo pipefail
source_dir="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkdir -p "$work/bin"
cat > "$work/bin/id" <<'SH'
#!/bin/sh
if [ "$1" = "-u" ]; then echo "$FAKE_UID"; else exec /usr/bin/id "$@"; fi
SH
cat > "$work/bin/dpkg-query" <<'SH'
#!/bin/sh
# Installation status: sox is missing, the rest installed (the last argument
# is the package). Other questions go to the real dpkg-query.
case "$*" in
  *Status*) ;;
  *) exec /usr/bin/dpkg-query "$@" ;;
esac
for p in "$@"; do last="$p"; done
[ "$last" = "sox" ] && exit 1
printf 'install ok installed'
SH
cat > "$work/bin/apt-get" <<'SH'
#!/bin/sh
echo "apt-get $* (uid $(id -u))" >> "$CALLS"
SH
cat > "$work/sudo" <<'SH'
#!/bin/sh
echo "sudo $*" >> "$CALLS"
FAKE_UID=0 exec "$@"
SH
chmod +x "$work/bin/"* "$work/sudo"
export CALLS="$work/calls"
path="$work/bin:/usr/bin:/bin"

run() {  # run UID PATH: the script's exit status
  : > "$CALLS"
  set +e
  FAKE_UID="$1" PATH="$2" "$source_dir/scripts/install-deps.sh" > "$work/out" 2>&1
  local rc=$?
  set -e
  return $rc
}

# Root without sudo: apt-get directly.
if PATH="$path" command -v sudo >/dev/null 2>&1; then
  echo "a real sudo is on $path: the cases without sudo are left out"
else
  run 0 "$path" || fail "as root without sudo: $(cat "$work/out")"
  grep -q "^apt-get .*install .*sox (uid 0)" "$CALLS" || fail "root did not install the missing package: $(cat "$CALLS")"
  grep -q "^sudo" "$CALLS" && fail "root went through sudo"
  # Another user without sudo: told what to do, nothing run.
  run 1000 "$path" && fail "a user without sudo succeeded"
  grep -q "run as root, or install sudo" "$work/out" || fail "no advice without sudo: $(cat "$work/out")"
  [ ! -s "$CALLS" ] || fail "apt-get ran without root: $(cat "$CALLS")"
fi

# Another user with sudo: apt-get through sudo.
cp "$work/sudo" "$work/bin/sudo"
run 1000 "$path" || fail "as a user with sudo: $(cat "$work/out")"
grep -q "^sudo env DEBIAN_FRONTEND=noninteractive apt-get .*install .*sox" "$CALLS" ||
  fail "the user's install did not go through sudo: $(cat "$CALLS")"
grep -q "^apt-get .*(uid 0)" "$CALLS" || fail "apt-get did not run as root: $(cat "$CALLS")"
echo "install-deps: ok"
