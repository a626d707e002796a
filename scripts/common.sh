# Shared by scripts/run and scripts/test: Debian packages and the build.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

# Installs the Debian packages of the list that are not installed yet.
ensure_packages() {
    local missing=()
    local pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    ((${#missing[@]})) || return 0
    echo "Installing: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update -qq
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

build_packages=(cmake ninja-build g++ pkg-config qt6-base-dev qt6-base-dev-tools qt6-qpa-plugins libgl-dev
                libcurl4-openssl-dev ca-certificates fontconfig fonts-dejavu-core fonts-arphic-uming
                libboost1.81-dev libboost-json1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
                libsqlite3-dev libpq-dev libssl-dev libicu-dev libqrencode-dev libpng-dev libmaxminddb-dev
                qt6-translations-l10n)

# Configures and builds the project in build dir $1 with extra cmake
# arguments; only the targets in $build_targets when that is set. The build
# dir remembers the arguments it was configured with; other arguments
# configure it afresh, so that no earlier setting lingers in its cache.
build_in() {
    local dir=$1
    shift
    local stamp="$dir/.vessaro-configure-arguments"
    local wanted
    wanted=$(printf '%s\n' "$@")
    if [ ! -f "$dir/CMakeCache.txt" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$wanted" ]; then
        rm -f "$stamp"
        cmake --fresh -S "$root" -B "$dir" -G Ninja "$@"
        printf '%s\n' "$@" >"$stamp"
    fi
    # shellcheck disable=SC2086
    cmake --build "$dir" --parallel "$jobs" ${build_targets:+--target $build_targets}
}
