#!/usr/bin/env bash
# Fetches and unpacks the Debian source packages of the firmware's
# dependencies into build-target/src for the MCU build. apt runs on a private
# configuration (its own deb-src list, package lists and cache under
# build-target/apt), built from the machine's Debian entries, so the
# machine's package sources stay as they are. Does nothing when the sources
# are already unpacked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/build-target"
SRC_PKGS=(json-c nanopb zlib mbedtls)
# The same versions as the host's -dev packages, so that both builds agree.
declare -A HOST_DEV=([json-c]=libjson-c-dev [nanopb]=libnanopb-dev [zlib]=zlib1g-dev [mbedtls]=libmbedtls-dev)
wanted=""
for p in "${SRC_PKGS[@]}"; do
  wanted+="$p=$(dpkg-query -W -f='${Version}' "${HOST_DEV[$p]}" 2>/dev/null || true)"$'\n'
done
stamp="$out/src/.fetched"
[ -f "$stamp" ] && [ "$(cat "$stamp")"$'\n' = "$wanted" ] && exit 0

codename="$(. /etc/os-release && echo "${VERSION_CODENAME:-}")"
apt_dir="$out/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$apt_dir/parts" "$out/src"

# deb-src twins of the machine's deb entries for this release (one-line and
# deb822 forms; disabled files and other releases are left out).
{
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '$1 == "deb" && $0 ~ ("[[:space:]]" rel "([-/][^[:space:]]*)?[[:space:]]") { $1 = "deb-src"; print }' "$f"
  done
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v rel="$codename" '
      function flush() {
        if (types ~ /(^|[[:space:]])deb([[:space:]]|$)/ && enabled != "no") {
          n = split(suites, s, /[[:space:]]+/); m = split(uris, u, /[[:space:]]+/)
          opt = keyring != "" ? "[signed-by=" keyring "] " : ""
          for (i = 1; i <= n; i++) if (s[i] != "" && index(s[i], rel) == 1)
            for (j = 1; j <= m; j++) if (u[j] != "") print "deb-src " opt u[j] " " s[i] " " comps
        }
        types = uris = suites = comps = keyring = enabled = ""
      }
      /^[[:space:]]*#/ { next }
      /^[[:space:]]*$/ { flush(); next }
      { key = tolower($1); sub(/:$/, "", key); val = $0; sub(/^[^:]*:[[:space:]]*/, "", val)
        if (key == "types") types = val; else if (key == "uris") uris = val
        else if (key == "suites") suites = val; else if (key == "components") comps = val
        else if (key == "signed-by") keyring = val; else if (key == "enabled") enabled = tolower(val) }
      END { flush() }' "$f"
  done
} | sort -u > "$apt_dir/sources.list"
if [ ! -s "$apt_dir/sources.list" ]; then
  echo "target-sources: no Debian package source for '$codename' found in /etc/apt" >&2
  exit 1
fi

APT=(apt-get -q -o "Dir::Etc::sourcelist=$apt_dir/sources.list" -o "Dir::Etc::sourceparts=$apt_dir/parts"
     -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
# The download user could not write into the work tree.
[ "$(id -u)" -eq 0 ] && APT+=(-o "APT::Sandbox::User=root")
echo "target-sources: fetching ${SRC_PKGS[*]}"
"${APT[@]}" update -qq
rm -rf "${out:?}/src"/*
while IFS='=' read -r p v; do
  [ -n "$p" ] || continue
  (cd "$out/src" && "${APT[@]}" source -qq "$p${v:+=$v}")
done <<< "$wanted"
printf '%s' "$wanted" > "$stamp"
