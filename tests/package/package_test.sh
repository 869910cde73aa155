#!/usr/bin/env bash
# package_test.sh SOURCE_DIR PACKAGE_BUILD_DIR
# Builds the .deb with scripts/package and checks it: the file list and modes,
# lintian, the desktop entries and the user unit; then unpacks it and runs
# that copy of the agent as an unprivileged user against its read-only agent
# folder (first start provisions the user, the settings copy takes the
# writes, a second start reuses everything, calls answer over verified TLS);
# where root and apt allow it, installs, removes and purges the package.
set -euo pipefail
src=$1
package_build=$2

if ! command -v dpkg-deb >/dev/null; then
  echo "SKIPPED: dpkg-deb is missing, so no Debian package can be built or checked here"
  exit 77
fi

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
check() { # check DESCRIPTION COMMAND...
  local what=$1
  shift
  if "$@"; then echo "ok: $what"; else fail "$what"; fi
}

work=$(mktemp -d /tmp/ostral45-package-XXXXXX)
chmod 755 "$work"
user=""
made_user=""
agent_pid=""
cleanup() {
  stop_agent || true
  [ -n "$made_user" ] && userdel "$made_user" 2>/dev/null
  chmod -R u+w "$work" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# --- build ---------------------------------------------------------------
# The package as a user gets it by default: no maker-supplied module files.
env -u OSTRAL45_MODULE_FILES_DIR "$src/scripts/package" "$package_build" "$work/dist" >"$work/package.log" 2>&1 || {
  cat "$work/package.log"
  echo "FAIL: scripts/package"
  exit 1
}
deb=$(ls "$work"/dist/ostral45_*_amd64.deb)
echo "built $(basename "$deb")"

# --- file list and modes --------------------------------------------------
# "mode owner path[ -> target]" for every entry, without sizes and dates.
listing=$(dpkg-deb -c "$deb" | awk '{ line = $1 " " $2 " " $6; for (i = 7; i <= NF; i++) line = line " " $i; print line }')
expected=(
  "-rwxr-xr-x root/root ./usr/lib/ostral45/ostral45"
  "-rwxr-xr-x root/root ./usr/lib/ostral45/ostral45-provision"
  "-rwxr-xr-x root/root ./usr/lib/ostral45/ostral45-trust"
  "-rw-r--r-- root/root ./usr/lib/ostral45/setting.ini"
  "-rw-r--r-- root/root ./usr/lib/ostral45/icon.ico"
  "lrwxrwxrwx root/root ./usr/bin/ostral45 -> ../lib/ostral45/ostral45"
  "lrwxrwxrwx root/root ./usr/bin/ostral45-provision -> ../lib/ostral45/ostral45-provision"
  "lrwxrwxrwx root/root ./usr/bin/ostral45-trust -> ../lib/ostral45/ostral45-trust"
  "-rw-r--r-- root/root ./etc/xdg/autostart/ostral45.desktop"
  "-rw-r--r-- root/root ./usr/share/applications/ostral45.desktop"
  "-rw-r--r-- root/root ./usr/lib/systemd/user/ostral45.service"
  "-rw-r--r-- root/root ./usr/share/man/man1/ostral45.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/ostral45-provision.1.gz"
  "-rw-r--r-- root/root ./usr/share/man/man1/ostral45-trust.1.gz"
  "-rw-r--r-- root/root ./usr/share/doc/ostral45/copyright"
  "-rw-r--r-- root/root ./usr/share/doc/ostral45/changelog.gz"
  "-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/ostral45.svg"
  "drwxr-xr-x root/root ./var/lib/ostral45/keys/"
  "drwxrwxrwt root/root ./var/lib/ostral45/keys/software/"
  "drwxrwxrwt root/root ./var/lib/ostral45/keys/tpm/"
)
for size in 16 22 24 32 48 64 128 256; do
  expected+=("-rw-r--r-- root/root ./usr/share/icons/hicolor/${size}x${size}/apps/ostral45.png")
done
for entry in "${expected[@]}"; do
  grep -qxF -- "$entry" <<<"$listing" || fail "package entry missing or with another mode: $entry"
done
check "every entry belongs to root" test -z "$(awk '$2 != "root/root"' <<<"$listing")"
# Nothing but the two key-store folders may be writable by others.
check "nothing else is writable by group or others" \
  test -z "$(awk '$1 !~ /^l/ && $1 != "drwxrwxrwt" && (substr($1, 6, 1) == "w" || substr($1, 9, 1) == "w")' <<<"$listing")"
check "the maker's manifest tool is not in the user package" test -z "$(grep -F ostral45-manifest <<<"$listing" || true)"
check "Depends names the trust installer's certutil" sh -c "dpkg-deb -f '$deb' Depends | grep -q libnss3-tools"
check "Depends comes from what the programs link" sh -c "dpkg-deb -f '$deb' Depends | grep -q libqt6core6"
check "Recommends tpm2-openssl" test "$(dpkg-deb -f "$deb" Recommends)" = tpm2-openssl

# --- lintian ----------------------------------------------------------------
if command -v lintian >/dev/null; then
  lintian_out=$(lintian "$deb" 2>/dev/null || true)
  echo "$lintian_out"
  check "lintian reports no error" test -z "$(grep '^E:' <<<"$lintian_out" || true)"
else
  echo "SKIPPED: lintian is missing"
fi

# --- unpacked copy -----------------------------------------------------------
root=$work/root
dpkg-deb -x "$deb" "$root"
agent=$root/usr/lib/ostral45

check "desktop-file-validate: menu entry" desktop-file-validate "$root/usr/share/applications/ostral45.desktop"
check "desktop-file-validate: autostart entry" desktop-file-validate "$root/etc/xdg/autostart/ostral45.desktop"
check "the autostart entry starts the agent with its tray" grep -qx "Exec=ostral45" "$root/etc/xdg/autostart/ostral45.desktop"
check "the user unit starts the agent headless" grep -qx "ExecStart=/usr/lib/ostral45/ostral45 NOTRAY" \
  "$root/usr/lib/systemd/user/ostral45.service"
# verify checks that ExecStart exists: a copy points into the unpacked root.
verify_unit() { # verify_unit UNIT_FILE [systemd-analyze options]
  local unit=$1
  shift
  local runtime
  runtime=$(mktemp -d "$work/runtime-XXXXXX")
  local out
  out=$(XDG_RUNTIME_DIR=$runtime systemd-analyze verify --user "$@" "$unit" 2>&1) || {
    echo "$out"
    return 1
  }
  [ -z "$out" ] || {
    echo "$out"
    return 1
  }
}
mkdir -p "$work/unit"
sed "s|^ExecStart=/usr|ExecStart=$root/usr|" "$root/usr/lib/systemd/user/ostral45.service" >"$work/unit/ostral45.service"
check "systemd-analyze verify: user unit" verify_unit "$work/unit/ostral45.service" --man=no

# The unprivileged user who runs the copy: made for the test when root.
home=$work/home
mkdir -p "$home"
if [ "$(id -u)" -eq 0 ]; then
  user=ostral45t$$
  useradd --no-create-home --home-dir "$home" --shell /usr/sbin/nologin --user-group "$user"
  made_user=$user
  chown "$user:$user" "$home"
  as_user() { runuser -u "$user" -- "$@"; }
else
  user=$(id -un)
  as_user() { "$@"; }
fi
as_user mkdir -m 700 "$home/runtime"

free_port_range() {
  local base
  for _ in $(seq 50); do
    base=$((20000 + RANDOM % 40000))
    if [ -z "$(ss -Htln "( sport = :$base or sport = :$((base + 1)) or sport = :$((base + 2)) )")" ]; then
      echo "$base"
      return 0
    fi
  done
  return 1
}
port=$(free_port_range)
# The installation's own settings (root's to change): only the port differs.
sed -i "s/^port=.*/port=$port/" "$agent/setting.ini"
# A system installation: the agent folder belongs to root (or, run as a
# user, is at least not writable).
chmod -R a-w "$agent"
if as_user test -w "$agent" || as_user test -w "$agent/setting.ini"; then fail "the agent folder is writable by $user"; fi

snapshot() { find "$agent" -printf '%p %m %s %T@\n' | sort; sha256sum "$agent/setting.ini"; }
agent_before=$(snapshot)

data=$home/.local/share/Ostral
config=$home/.config/Ostral
logs=$home/.local/state/Ostral

start_agent() {
  as_user env -i HOME="$home" XDG_RUNTIME_DIR="$home/runtime" PATH=/usr/bin:/bin \
    bash -c 'echo $$ >"$0"; exec "$1" NOTRAY >"$2" 2>&1' "$home/runtime/pid" "$root/usr/bin/ostral45" \
    "$home/runtime/output" &
  for _ in $(seq 100); do
    [ -s "$home/runtime/pid" ] && break
    sleep 0.1
  done
  agent_pid=$(cat "$home/runtime/pid")
}
stop_agent() {
  [ -n "$agent_pid" ] || return 0
  kill -TERM "$agent_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$agent_pid" 2>/dev/null && kill -KILL "$agent_pid"
  agent_pid=""
  wait 2>/dev/null || true
  rm -f "$home/runtime/pid"
}
# A call over TLS verified against the user's own local CA.
# As the user: the agent answers only processes of its own user.
call() { as_user curl -sS --max-time 5 --cacert "$data/ZELC.crt" "https://localhost:$port/ZELC" -d "$1"; }
wait_serving() {
  for _ in $(seq 150); do
    [ -f "$data/ZELC.crt" ] && call InitDLL=TPM >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}
mode_owner() { stat -c '%a %U' "$1"; }

# --- first start -------------------------------------------------------------
start_agent
served() { # served WHEN
  if wait_serving; then echo "ok: $1: the agent serves"; else
    fail "$1: the agent does not serve"
    cat "$home/runtime/output"
  fi
}
served "first start"
# This package holds no module files and no manifest, so loading a module
# is refused with the verification reply; a malformed call gets its own.
reply=$(call InitDLL=TPM || true)
check "first start: InitDLL answers ($reply)" test "$reply" = "||-1||驗證 DLL 檔失敗(1)||"
reply=$(call x=1 || true)
check "first start: a malformed call answers ($reply)" test "$reply" = "||-1||CGI內容錯誤||"
stop_agent

check "the user's data folder is 0700 and theirs" test "$(mode_owner "$data")" = "700 $user"
check "its resources folder is 0700 and theirs" test "$(mode_owner "$data/resources")" = "700 $user"
for file in resources/localhost-cert.der resources/localhost-key.der ZELC.crt resources/server-code.key; do
  check "$file is 0600 and theirs" test "$(mode_owner "$data/$file")" = "600 $user"
done
check "the settings copy holds the installation's port" grep -q "^port=$port" "$config/setting.ini"
check "the settings copy took the first write" grep -q "^TAG_ServerAuthCode=" "$config/setting.ini"
check "the settings copy is the user's" test "$(stat -c %U "$config/setting.ini")" = "$user"
check "the agent folder is untouched" test "$(snapshot)" = "$agent_before"
check "the log says the user was provisioned" \
  test "$(cat "$logs"/*.log.* | grep -c 'Local certificate and CA provisioned for this user in')" = 1

# --- second start ------------------------------------------------------------
user_files_before=$(cd "$home" && find .local/share/Ostral .config/Ostral -type f -exec sha256sum {} + | sort)
start_agent
served "second start"
reply=$(call InitDLL=TPM || true)
check "second start: InitDLL answers ($reply)" test "$reply" = "||-1||驗證 DLL 檔失敗(1)||"
stop_agent
check "second start: the user's files are reused as they were" \
  test "$(cd "$home" && find .local/share/Ostral .config/Ostral -type f -exec sha256sum {} + | sort)" = "$user_files_before"
check "second start: nothing was provisioned again" \
  test "$(cat "$logs"/*.log.* | grep -c 'Local certificate and CA provisioned for this user in')" = 1
check "the agent folder is still untouched" test "$(snapshot)" = "$agent_before"

# --- a maker's installation ---------------------------------------------------
# A maker signs one manifest for every user: its digests are made over the
# installation's certificate in the agent folder, although each user serves
# with a certificate of their own. The development manifest key of the
# package build stands for the maker's key.
maker_key=$(sed -n 's/^OSTRAL45_MANIFEST_PRIVATE_KEY:FILEPATH=//p' "$package_build/CMakeCache.txt")
if [ -n "$maker_key" ] && [ -f "$maker_key" ]; then
  "$package_build/bin/ostral45-provision" "$work/maker" >/dev/null
  chmod -R u+w "$agent"
  install -m 0644 -D "$work/maker/resources/localhost-cert.der" "$agent/resources/localhost-cert.der"
  # Unsigned, under a name the publisher check covers: only the manifest can
  # vouch for it.
  echo "a module file the manifest vouches for" >"$agent/ZELCCARD.dll"
  "$package_build/bin/ostral45-manifest" --key "$maker_key" --agent-dir "$agent" ZELCCARD.dll >/dev/null
  chmod -R a-w "$agent"
  start_agent
  served "maker's installation"
  reply=$(call InitDLL=TPM || true)
  check "maker's installation: the manifest verifies for this user ($reply)" \
    sh -c "echo '$reply' | grep -Eq '^\|\|0\|\|[0-9]+\|\|$'"
  stop_agent
  check "maker's installation: the user still serves with their own certificate" \
    test "$(cd "$home" && find .local/share/Ostral -type f -exec sha256sum {} + | sort)" = \
    "$(echo "$user_files_before" | grep '.local/share/Ostral' | sort)"
else
  echo "SKIPPED: the package build has no development manifest key; the maker's installation is not checked"
fi

# --- apt install, remove, purge ------------------------------------------------
apt_round() {
  local files
  apt-get install -y -q -o DPkg::Lock::Timeout=600 --no-install-recommends "$deb" >"$work/apt.log" 2>&1 || {
    cat "$work/apt.log"
    return 1
  }
  files=$(dpkg-query -L ostral45)
  check "apt install: /usr/bin/ostral45 runs the agent folder's program" \
    test "$(readlink -f /usr/bin/ostral45)" = /usr/lib/ostral45/ostral45
  check "apt install: the key store folders are 1777" \
    test "$(stat -c %a /var/lib/ostral45/keys/software /var/lib/ostral45/keys/tpm | sort -u)" = 1777
  check "systemd-analyze verify: installed user unit" verify_unit /usr/lib/systemd/user/ostral45.service
  apt-get remove -y -q -o DPkg::Lock::Timeout=600 ostral45 >>"$work/apt.log" 2>&1 || return 1
  local left=""
  while read -r path; do
    [ "$path" = /etc/xdg/autostart/ostral45.desktop ] && continue
    if [ -L "$path" ] || [ -f "$path" ]; then left="$left $path"; fi
  done <<<"$files"
  for dir in /usr/lib/ostral45 /usr/share/doc/ostral45 /var/lib/ostral45; do
    [ -e "$dir" ] && left="$left $dir"
  done
  check "apt remove: nothing the package installed is left but its conffile${left:+ (left:$left)}" test -z "$left"
  apt-get purge -y -q -o DPkg::Lock::Timeout=600 ostral45 >>"$work/apt.log" 2>&1 || return 1
  check "apt purge: the autostart conffile is gone too" test ! -e /etc/xdg/autostart/ostral45.desktop
  check "apt purge: the package is gone" sh -c "! dpkg-query -W -f='\${Status}' ostral45 2>/dev/null | grep -q installed"
}
if [ "$(id -u)" -ne 0 ] || ! command -v apt-get >/dev/null; then
  echo "SKIPPED: apt install and remove need root and apt"
elif dpkg-query -W -f='${Status}' ostral45 2>/dev/null | grep -q 'ok installed'; then
  echo "SKIPPED: apt install and remove: ostral45 is installed on this machine already"
elif [ -e /var/lib/ostral45 ]; then
  # An agent run before the package made its key store there; dpkg keeps the
  # folders it finds, with their modes, and leaves what they hold.
  echo "SKIPPED: apt install and remove: /var/lib/ostral45 is there already, made without the package"
elif apt-get install -s -o DPkg::Lock::Timeout=600 --no-install-recommends "$deb" 2>/dev/null | grep '^Inst ' | grep -vq '^Inst ostral45 '; then
  echo "SKIPPED: apt install and remove: the package would pull in other packages, which would stay behind"
else
  apt_round || fail "apt install, remove and purge (see $work/apt.log)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all package checks passed"
