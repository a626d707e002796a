#!/usr/bin/env bash
# Checks of the Debian packages and of `cmake --install`, one per ctest test:
#   packages_test.sh build BUILD_DIR OUT_DIR      makes the two packages (cpack)
#   packages_test.sh lintian OUT_DIR              lintian finds no error
#   packages_test.sh contents OUT_DIR             the files, modes, dependencies
#   packages_test.sh maintainer-scripts OUT_DIR   postinst, prerm, postrm in a throwaway root
#   packages_test.sh unit OUT_DIR                 the package's unit, verified in the unpacked package
#   packages_test.sh installed-unit BUILD_DIR DIR the unit `cmake --install --prefix DIR` writes
# Nothing is installed on this machine: packages are unpacked into OUT_DIR.
set -euo pipefail

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

client_deb() { echo "$1"/vessaro_*.deb; }
server_deb() { echo "$1"/vessaro-server_*.deb; }

# Packages: exactly these regular files, with these modes.
client_files='-rwxr-xr-x ./usr/bin/vessaro
-rwxr-xr-x ./usr/bin/vessaro-cli
-rw-r--r-- ./usr/share/applications/vessaro.desktop
-rw-r--r-- ./usr/share/doc/vessaro/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vessaro/copyright
-rw-r--r-- ./usr/share/icons/hicolor/32x32/apps/vessaro.png
-rw-r--r-- ./usr/share/lintian/overrides/vessaro
-rw-r--r-- ./usr/share/man/man1/vessaro-cli.1.gz
-rw-r--r-- ./usr/share/man/man1/vessaro.1.gz'
server_files='-rw-r--r-- ./etc/default/vessaro-server
-rwxr-xr-x ./usr/bin/vessaro-server
-rw-r--r-- ./usr/lib/systemd/system/vessaro-server.service
-rw-r--r-- ./usr/lib/sysusers.d/vessaro-server.conf
-rw-r--r-- ./usr/share/doc/vessaro-server/changelog.Debian.gz
-rw-r--r-- ./usr/share/doc/vessaro-server/copyright
-rw-r--r-- ./usr/share/doc/vessaro-server/examples/nginx-vessaro.conf
-rw-r--r-- ./usr/share/lintian/overrides/vessaro-server
-rw-r--r-- ./usr/share/man/man1/vessaro-server.1.gz'

# Libraries each package must name as dependencies (from dpkg-shlibdeps).
client_libraries='libqt6widgets6 libqt6gui6 libqt6core6 libcurl4 qt6-qpa-plugins'
server_libraries='libboost-json1.81.0 libboost-url1.81.0 libboost-program-options1.81.0 libsqlite3-0 libpq5 libicu72 libssl3 libqrencode4 libpng16-16 libmaxminddb0'

regular_files() {
    dpkg-deb -c "$1" | awk '$1 !~ /^d/ { print $1, $6 }' | sort
}

expect_files() {
    local deb=$1 wanted=$2
    local got
    got=$(regular_files "$deb")
    if [ "$got" != "$(sort <<<"$wanted")" ]; then
        diff <(sort <<<"$wanted") <(echo "$got") >&2 || true
        fail "$(basename "$deb") does not hold the files above (< wanted, > found)"
    fi
}

expect_depends() {
    local deb=$1
    shift
    local depends
    depends=$(dpkg-deb -f "$deb" Depends)
    for package in "$@"; do
        grep -Eq "(^|, |\| )$package( |,|$)" <<<"$depends" ||
            fail "$(basename "$deb") does not depend on $package: $depends"
    done
}

expect_line() {
    local file=$1 line=$2
    grep -Fxq -- "$line" "$file" || fail "$file has no line \"$line\""
}

# A man page that man renders without a warning.
expect_man_page() {
    local page=$1
    gzip -t "$page" || fail "$page is not gzip"
    local warnings
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "$page: $warnings"
}

# Exposure of at most 2.0 ("OK"); the threshold is in tenths.
expect_hardened() {
    local output
    output=$(systemd-analyze security --offline=true --threshold=20 "$@" 2>&1) ||
        fail "systemd-analyze security rates the unit over 2.0:
$output"
    grep -E "Overall exposure level for vessaro-server.service: [0-9.]+ OK" <<<"$output" ||
        fail "systemd-analyze security does not rate the unit OK:
$output"
}

command=$1
shift
case $command in
build)
    build_dir=$1 out_dir=$2
    rm -rf "$out_dir"
    mkdir -p "$out_dir"
    cpack -G DEB --config "$build_dir/CPackConfig.cmake" -B "$out_dir"
    [ -f "$(client_deb "$out_dir")" ] && [ -f "$(server_deb "$out_dir")" ] || fail "cpack made no packages"
    ;;
lintian)
    out_dir=$1
    lintian --fail-on error "$(client_deb "$out_dir")" "$(server_deb "$out_dir")"
    ;;
contents)
    out_dir=$1
    client=$(client_deb "$out_dir")
    server=$(server_deb "$out_dir")
    expect_files "$client" "$client_files"
    expect_files "$server" "$server_files"
    # shellcheck disable=SC2086
    expect_depends "$client" $client_libraries
    # shellcheck disable=SC2086
    expect_depends "$server" $server_libraries
    [ "$(dpkg-deb -I "$server" conffiles)" = /etc/default/vessaro-server ] ||
        fail "/etc/default/vessaro-server is not the server's conffile"

    root=$out_dir/root
    rm -rf "$root"
    dpkg -x "$client" "$root"
    dpkg -x "$server" "$root"
    for page in vessaro vessaro-cli vessaro-server; do
        expect_man_page "$root/usr/share/man/man1/$page.1.gz"
    done
    version=$(dpkg-deb -f "$client" Version)
    changelog=$(zcat "$root/usr/share/doc/vessaro/changelog.Debian.gz")
    [[ $changelog == "vessaro ($version) "* ]] || fail "the changelog's latest entry is not for $version"
    # The stripped programs still run, and are of the package's version.
    for program in vessaro-cli vessaro-server; do
        [ "$("$root/usr/bin/$program" --version)" = "$program ${version%-*}" ] ||
            fail "the packaged $program does not run or is not ${version%-*}"
    done
    ;;
maintainer-scripts)
    # The server's scripts as dpkg --root would run them, on the unpacked
    # package: install, upgrade, remove, purge.
    out_dir=$1
    server=$(server_deb "$out_dir")
    root=$out_dir/scripts-root
    rm -rf "$root" "$root.control"
    dpkg -x "$server" "$root"
    dpkg-deb -e "$server" "$root.control"
    run() { DPKG_ROOT=$root DPKG_MAINTSCRIPT_PACKAGE=vessaro-server "$root.control/$1" "${@:2}" || fail "$* fails"; }
    wants=$root/etc/systemd/system/multi-user.target.wants/vessaro-server.service

    run postinst configure
    # The user the unit names is a system user that cannot log in.
    user=$(sed -n 's/^User=//p' "$root/usr/lib/systemd/system/vessaro-server.service")
    IFS=: read -r name _ uid _ _ home shell < <(grep "^$user:" "$root/etc/passwd") ||
        fail "postinst made no user $user"
    [ "$uid" -lt 1000 ] || fail "$name is not a system user (uid $uid)"
    [ "$home" = /var/lib/vessaro ] || fail "$name's home is $home"
    [ "$shell" = /usr/sbin/nologin ] || fail "$name can log in ($shell)"
    [ -L "$wants" ] || fail "postinst does not enable the service"

    run postinst configure 1.0.0-0
    [ "$(grep -c "^$user:" "$root/etc/passwd")" = 1 ] || fail "an upgrade makes the user again"
    [ -L "$wants" ] || fail "an upgrade disables the service"

    run prerm remove
    run postrm remove
    run postrm purge
    [ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "purge leaves the service enabled"
    [ ! -e "$root/etc/systemd/system/vessaro-server.service" ] || fail "purge leaves the service masked"
    ;;
unit)
    out_dir=$1
    root=$out_dir/unit-root
    rm -rf "$root"
    dpkg -x "$(server_deb "$out_dir")" "$root"
    unit=$root/usr/lib/systemd/system/vessaro-server.service
    expect_line "$unit" "ExecStart=/usr/bin/vessaro-server serve"
    [ -x "$root/usr/bin/vessaro-server" ] || fail "the package has no /usr/bin/vessaro-server"
    expect_line "$unit" "EnvironmentFile=-/etc/default/vessaro-server"
    expect_line "$unit" "StateDirectory=vessaro"
    expect_line "$unit" "StateDirectoryMode=0700"
    expect_line "$unit" "User=vessaro"
    # No placeholder: the service waits for the operator's public URL.
    expect_line "$unit" "Environment=VESSARO_PUBLIC_URL_REQUIRED=yes"
    ! grep -q '^Environment=VESSARO_PUBLIC_URL=' "$unit" || fail "the unit sets a public URL of its own"
    # verify follows the unit's default dependencies (sysinit.target, ...):
    # this machine's systemd units stand in for the installed system's.
    cp -rn /lib/systemd/system/. "$root/usr/lib/systemd/system/"
    MANPATH=$root/usr/share/man systemd-analyze verify --root="$root" /usr/lib/systemd/system/vessaro-server.service ||
        fail "systemd-analyze verify refuses the package's unit"
    expect_hardened --root="$root" /usr/lib/systemd/system/vessaro-server.service
    ;;
installed-unit)
    # Configured for one prefix, installed to another: the unit must name
    # the second, so that systemd-analyze verify finds the program.
    build_dir=$1 prefix=$2
    rm -rf "$prefix"
    cmake --install "$build_dir" --prefix "$prefix" --component server
    [ -x "$prefix/bin/vessaro-server" ] || fail "no $prefix/bin/vessaro-server"
    unit=$prefix/lib/systemd/system/vessaro-server.service
    [ -f "$unit" ] || fail "no unit in $prefix/lib/systemd/system"
    expect_line "$unit" "ExecStart=$prefix/bin/vessaro-server serve"
    expect_line "$unit" "EnvironmentFile=-$prefix/etc/default/vessaro-server"
    [ -f "$prefix/etc/default/vessaro-server" ] || fail "no $prefix/etc/default/vessaro-server"
    MANPATH=$prefix/share/man systemd-analyze verify "$unit" || fail "systemd-analyze verify refuses $unit"
    expect_hardened "$unit"
    ;;
*)
    fail "unknown check $command"
    ;;
esac
