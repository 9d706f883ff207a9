# shellcheck shell=bash
# Sourced by scripts that make Debian roots: the mirror this host's apt
# uses, never a host name of our own choosing.
#
#   mirror_of main|security   prints the URIs of the host's Debian stanza,
#                             or of its security stanza (empty if none)
debian_sources=/etc/apt/sources.list.d/debian.sources
mirror_of() {
  awk -v RS= -v want="$1" '{
    uri = ""; security = 0
    n = split($0, line, "\n")
    for (i = 1; i <= n; i++) {
      if (line[i] ~ /^URIs:/) { split(line[i], f, /[ \t]+/); uri = f[2] }
      if (line[i] ~ /^Suites:/ && line[i] ~ /-security/) security = 1
    }
    if (uri != "" && security == (want == "security")) { print uri; exit }
  }' "$debian_sources" 2>/dev/null
}

# Writes ROOT's apt sources for SUITE from the host's mirrors.
write_root_sources() {
  local root=$1 suite=$2 mirror security
  mirror=$(mirror_of main)
  security=$(mirror_of security)
  {
    echo "deb $mirror $suite main"
    echo "deb $mirror $suite-updates main"
    [[ -n "$security" ]] && echo "deb $security $suite-security main"
  } >"$root/etc/apt/sources.list"
}

# Unmounts whatever is mounted under $1, deepest first: a removal must never
# go through such a mount (a bound /dev is the host's).
unmount_under() {
  local target
  findmnt -rn -o TARGET | awk -v dir="$1/" 'index($0, dir) == 1' | sort -r | while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target"
  done
}
