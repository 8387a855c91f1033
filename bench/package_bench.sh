# Sourced by the package-download benchmarks: a work folder with an installation (the local
# build beside a version.json of the caller's), the local release service on the local build's
# port serving release v4.1.0, and helpers. Usage: source bench/package_bench.sh NAME
# The service starts at once, on a port free now, so that $origin is known from the start.
build=${NERIO_BUILD_DIR:-build}
certs=$("$build/nerio-release-service" ca-dir)
port_file=$("$build/nerio-release-service" port-file)
work=$(mktemp -d "/tmp/nerio-bench-$1.XXXXXX")
trap 'kill "${service_pid:-}" "${updater_pid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
# shellcheck source=bench/targets.sh
source "$(dirname "${BASH_SOURCE[0]}")/targets.sh"
package="$work/release/releases/v4.1.0/NerioSuite_v4.1.0.zip"
mkdir -p "$(dirname "$package")" "$work/release/resources" "$work/install"
ln -s "$(realpath "$build/nerio-updater-local")" "$work/install/nerio-updater"

# A package of random bytes ($1 bytes) with its digest in the release record; sets $sha.
make_package() {
    head -c "$1" /dev/urandom >"$package"
    sha=$(sha256sum "$package" | cut -d' ' -f1)
    printf '{"channels": {"stable": {"version_name": "v4.1.0", "sha256": "%s", "release_note": "bench"}}}' "$sha" \
        >"$work/release/mirrorchyan.json"
}

# The prefixes of the installation's version.json (JSON list items).
use_prefixes() { printf '{"version": "4.0.0", "Proxys": [%s]}' "$1" >"$work/install/version.json"; }

# The build's own service (the local build reads its port file); started once.
start_service() {
    [ -n "${service_pid:-}" ] && return 0
    rm -f "$port_file"
    "$build/nerio-release-service" serve --root "$work/release" --certs "$certs" --port-file "$port_file" >/dev/null &
    service_pid=$!
    for _ in $(seq 200); do [ -s "$port_file" ] && break; sleep 0.05; done
    [ -s "$port_file" ] || { echo "the local release service did not start" >&2; exit 1; }
    origin="https://127.0.0.1:$(cat "$port_file")"
}
start_service

# METHOD PATH [BODY] on the service's control interface.
control() { curl -s --cacert "$certs/ca.pem" -X "$1" "$origin/__control/$2" ${3:+--data "$3"}; }
