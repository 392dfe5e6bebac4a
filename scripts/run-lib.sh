# shellcheck shell=bash
# Helpers of scripts/run.sh (sourced by it, and by its tests): reading the
# installed configuration, finding the machine's own smbd, run.sh's share
# [home] in smb.conf, and the server's fatal lines in its log.

# The values of the configuration file's keys, one line per key in the order
# asked (an empty line for a missing one). A key is its sections and name
# joined by "." (restapi.tls.port), matched without regard to letter case as
# the server does; a value loses its quotes, or a comment after it.
#   conf_get FILE KEY...
conf_get() {
  local file="$1"
  shift
  awk -v want="$*" '
    BEGIN { n = split(tolower(want), keys, " ") }
    /^[[:space:]]*(#|$)/ || /^[[:space:]]*-/ { next }
    {
      match($0, /^[[:space:]]*/)
      ind = RLENGTH
      line = substr($0, ind + 1)
      if (line !~ /^[^:]+:([[:space:]]|$)/) next
      k = line
      sub(/[[:space:]]*:([[:space:]].*)?$/, "", k)
      v = line
      sub(/^[^:]+:[[:space:]]*/, "", v)
      while (sp > 0 && indent[sp] >= ind) sp--
      indent[++sp] = ind
      name[sp] = tolower(k)
      full = name[1]
      for (i = 2; i <= sp; i++) full = full "." name[i]
      q = substr(v, 1, 1)
      if ((q == "\"" || q == "\047") && (e = index(substr(v, 2), q)) > 0) {
        v = substr(v, 2, e - 1)
      } else {
        sub(/[[:space:]]+#.*$/, "", v)
        sub(/[[:space:]]+$/, "", v)
      }
      val[full] = v
    }
    END { for (i = 1; i <= n; i++) print val[keys[i]] }' "$file"
}

# The value with ${NAME} and $NAME replaced by the environment's NAME (empty
# when unset), and ${INSTALL_DIR} by the install folder, as the server
# expands every text value.
#   conf_expand VALUE INSTALL_DIR
conf_expand() {
  local v="$1" out="" name
  # shellcheck disable=SC2016 # a "$" to match, not to expand
  local re='^([^$]*)\$(\{([A-Za-z_][A-Za-z0-9_]*)\}|([A-Za-z_][A-Za-z0-9_]*))(.*)$'
  while [[ "$v" =~ $re ]]; do
    name="${BASH_REMATCH[3]:-${BASH_REMATCH[4]}}"
    out+="${BASH_REMATCH[1]}"
    if [ "$name" = INSTALL_DIR ]; then out+="$2"; else out+="${!name:-}"; fi
    v="${BASH_REMATCH[5]}"
  done
  printf '%s\n' "$out$v"
}

# The value of each key as the server takes it: the environment override
# (the key in upper case, "." as "_"; the empty text does not count), else
# the configuration file's, then expanded. One line per key.
#   conf_values FILE INSTALL_DIR KEY...
conf_values() {
  local file="$1" dir="$2" i var v
  shift 2
  local -a keys=("$@") vals
  mapfile -t vals < <(conf_get "$file" "${keys[@]}")
  for i in "${!keys[@]}"; do
    var="${keys[$i]^^}"
    var="${var//./_}"
    v="${!var:-}"
    [ -n "$v" ] || v="${vals[$i]:-}"
    conf_expand "$v" "$dir"
  done
}

# A path made absolute from the working folder and cleaned, links left as
# they are (the server's own rule); the empty text stays empty.
abs_path() {
  if [ -z "$1" ]; then echo ""; else realpath -m -s -- "$1"; fi
}

# The pid of a running smbd that reads the configuration file FILE (by its
# -s or --configfile, else smbd's built-in one), seen from the smbd's own
# root; nothing when none does. An smbd of a container, or one started with
# a configuration of its own, does not count.
#   smbd_of_conf FILE
smbd_of_conf() {
  local want pid cfg default arg next pids=() found=()
  want="$(stat -L -c '%d:%i' -- "$1" 2>/dev/null)" || return 0
  default="$(smbd -b 2>/dev/null | awk '$1 == "CONFIGFILE:" { print $2 }')"
  read -r -a pids < <(pidof smbd 2>/dev/null) || true
  for pid in "${pids[@]}"; do
    cfg="$default"
    next=0
    while IFS= read -r -d '' arg; do
      if [ "$next" = 1 ]; then
        cfg="$arg"
        next=0
        continue
      fi
      case "$arg" in
        -s | --configfile) next=1 ;;
        --configfile=*) cfg="${arg#--configfile=}" ;;
        -s*) cfg="${arg#-s}" ;;
      esac
    done <"/proc/$pid/cmdline" 2>/dev/null || continue
    [ -n "$cfg" ] || continue
    case "$cfg" in
      /*) cfg="/proc/$pid/root$cfg" ;;
      *) cfg="/proc/$pid/cwd/$cfg" ;;
    esac
    [ "$(stat -L -c '%d:%i' -- "$cfg" 2>/dev/null)" = "$want" ] && found+=("$pid")
  done
  # The main process: the one whose parent is none of them.
  for pid in "${found[@]}"; do
    local ppid
    ppid="$(awk '$1 == "PPid:" { print $2 }' "/proc/$pid/status" 2>/dev/null)"
    if [[ " ${found[*]} " != *" $ppid "* ]]; then
      echo "$pid"
      return 0
    fi
  done
}

# The share [home] of the smb.conf FILE: "own PATH" when it is the one run.sh
# writes (its comment says so), "other PATH" for one of another kind,
# nothing when there is none. A path's %u (the same as %U) reads as %U.
#   home_share FILE
home_share() {
  awk '
    /^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]]/, "", s); inh = (s == "[home]"); if (inh) found = 1; next }
    inh && tolower($0) ~ /^[[:space:]]*comment[[:space:]]*=[[:space:]]*quillstow user folder[[:space:]]*$/ { own = 1 }
    inh && tolower($0) ~ /^[[:space:]]*path[[:space:]]*=/ { p = $0; sub(/^[^=]*=[[:space:]]*/, "", p); sub(/[[:space:]]+$/, "", p); sub(/%u$/, "%U", p) }
    END { if (found) print (own ? "own " : "other ") p }' "$1"
}

# smb.conf FILE on standard output with the path of run.sh's own [home] set
# to PATH; every other line as it is.
#   set_home_path FILE PATH
set_home_path() {
  awk -v path="$2" '
    /^[[:space:]]*\[/ { s = tolower($0); gsub(/[[:space:]]/, "", s); inh = (s == "[home]") }
    inh && tolower($0) ~ /^[[:space:]]*path[[:space:]]*=/ { match($0, /^[[:space:]]*/); print substr($0, 1, RLENGTH) "path = " path; next }
    { print }' "$1"
}

# Where the log's next line will go: the file the link LOG points at and its
# size now ("FILE SIZE"; an absent file is empty).
#   log_mark LOG
log_mark() {
  local f
  f="$(readlink -f -- "$1" 2>/dev/null || echo "$1")"
  echo "$(stat -c %s -- "$f" 2>/dev/null || echo 0) $f"
}

# The messages of the fatal and panic lines the server wrote to LOG since
# MARK (of log_mark); when there are none, of its last error line. A log
# that moved to another file since (a new day's) is read from its start.
#   fatal_lines LOG MARK
fatal_lines() {
  local log="$1" size="${2%% *}" was="${2#* }" f
  f="$(readlink -f -- "$log" 2>/dev/null || echo "$log")"
  [ -f "$f" ] || return 0
  [ "$f" = "$was" ] || size=0
  tail -c +"$((size + 1))" -- "$f" | awk -F '\t' '
    $2 == "fatal" || $2 == "panic" || $2 == "dpanic" { print $4; n++ }
    $2 == "error" { last = $4 }
    END { if (!n && last != "") print last }'
}
