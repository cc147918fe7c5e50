# Sourced by the scripts that run our Windows programs under wine: the loader, the prefix, one
# wine server for a run, and COM ports that lead to simulated devices. Each function returns
# non-zero with a message on standard error when it cannot do its part.

# qv_wine ARCH PREFIX: the settings of ARCH's programs (x64 or x86) with the wine prefix PREFIX,
# made when missing (some ten seconds, with a server of its own); the loader in $wine. Debian's
# `wine` is the 32-bit loader, `wine64` the 64-bit one; a 32-bit prefix for the 32-bit loader.
qv_wine() {
    case $1 in
        x64) wine=/usr/lib/wine/wine64 WINEARCH=win64 ;;
        x86) wine=/usr/lib/wine/wine WINEARCH=win32 ;;
        *)
            echo "qv_wine: no architecture $1" >&2
            return 1
            ;;
    esac
    export WINEARCH WINEPREFIX=$2 WINEDEBUG=-all
    export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
    if [[ ! -f $WINEPREFIX/system.reg ]]; then
        "$wine" wineboot -i >/dev/null 2>&1 || {
            echo "wine could not make its prefix $WINEPREFIX" >&2
            return 1
        }
        wineserver -w
    fi
}

# qv_wineserver: one wine server for the prefix, started afresh and kept alive while the run's
# programs come and go (a program then starts in a fraction of a second).
qv_wineserver() {
    local _
    # A request to stop is now and then lost while the server is busy: ask again.
    for _ in 1 2 3; do
        wineserver -k 2>/dev/null || true
        timeout 10 wineserver -w 2>/dev/null && break
    done
    wineserver -p >/dev/null 2>&1 || {
        echo "wineserver did not start" >&2
        return 1
    }
    # The first program of a fresh server starts wine's own services, which keep the standard
    # output they inherit: let that be /dev/null rather than a caller's pipe (which would then
    # never close).
    "$wine" cmd /c exit >/dev/null 2>&1 || true
}

# qv_wine_ports COM=PATH...: wine's COM ports lead to these pseudo-terminals and to no others.
# HKLM\Software\Wine\Ports makes wine link dosdevices/comN to the path and list the port in
# HARDWARE\DEVICEMAP\SERIALCOMM when the server starts; the entries are made afresh each time,
# so that no port leads to a pseudo-terminal that a finished device gave back (another program
# may have it now). Restarts the server; returns once wine lists every port.
qv_wine_ports() {
    local entry listed all _
    "$wine" reg delete 'HKLM\Software\Wine\Ports' /f >/dev/null 2>&1 || true
    for entry in "$@"; do
        "$wine" reg add 'HKLM\Software\Wine\Ports' /v "${entry%%=*}" /d "${entry#*=}" /f \
            >/dev/null 2>&1 || {
            echo "cannot map ${entry%%=*}" >&2
            return 1
        }
    done
    qv_wineserver || return 1
    # wine's services fill the list in while they start: ask until every port is there.
    for _ in $(seq 50); do
        listed=$("$wine" reg query 'HKLM\HARDWARE\DEVICEMAP\SERIALCOMM' 2>/dev/null | tr -d '\r')
        all=1
        for entry in "$@"; do
            grep -qE "REG_SZ +${entry%%=*}\$" <<<"$listed" || all=0
        done
        [[ $all -eq 1 ]] && return 0
        sleep 0.2
    done
    echo "wine does not list every port of: $*" >&2
    echo "$listed" >&2
    return 1
}

# qv_wine_stop: ends the prefix's server and every program still running under it.
qv_wine_stop() {
    wineserver -k 2>/dev/null || true
}
