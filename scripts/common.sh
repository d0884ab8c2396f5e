# Shared by the check scripts in this folder; sourced, not run.

# Installs the Debian packages that are not installed yet. CI starts from a fresh machine, so
# each script brings its own tools; the package lists are refreshed once per script run.
need_packages() {
    local missing=()
    local package
    for package in "$@"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "ok installed" ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local sudo=""
    [ "$(id -u)" = 0 ] || sudo=sudo
    if [ -z "${VADAR_APT_UPDATED:-}" ]; then
        $sudo apt-get update -qq
        VADAR_APT_UPDATED=1
    fi
    echo "installing ${missing[*]}"
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
}

# The interpreter the project is built for, as the Makefile picks it.
host_python() {
    command -v python3.11 || command -v python3
}
