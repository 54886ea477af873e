# The three programs of the scenario, each made once per source state:
# - the previous build's package, from a git worktree of $PREVIOUS, with the
#   vendor's key as an administrator gets it;
# - the current package, of this tree's build/kovra_testkey (the same code,
#   trusting the tests' update key, so that the signed update can follow);
# - a signed update package of this tree one level up, signed with the
#   tests' key.

JOBS=${KOVRA_SERVER_CHECK_JOBS:-4}

# build_tree SRC BUILD [CMAKE-ARGS...] TARGETS... (targets after "--")
build_tree() {
  src=$1 bld=$2
  shift 2
  args=""
  while [ $# -gt 0 ] && [ "$1" != -- ]; do args="$args $1"; shift; done
  shift
  # The logs stay in the cache, out of the source trees (whose contents
  # name the update's build).
  mkdir -p "$CACHE/logs"
  log=$CACHE/logs/$(basename "$(dirname "$bld")")-$(basename "$bld")
  cmake -S "$src" -B "$bld" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo $args >"$log.cmake.log" 2>&1 ||
    { cat "$log.cmake.log" >&2; return 1; }
  ninja -C "$bld" -j"$JOBS" "$@" >"$log.ninja.log" 2>&1 || { tail -n 40 "$log.ninja.log" >&2; return 1; }
}

# The package of the previous build, packed by that build's own script.
previous_package() {
  commit=$(git -C "$REPO" rev-parse --verify --quiet "$PREVIOUS^{commit}") || {
    echo "KOVRA_PREVIOUS=$PREVIOUS names no commit" >&2
    return 1
  }
  short=$(git -C "$REPO" rev-parse --short=12 "$commit")
  src=$CACHE/src/previous-$short
  out=$CACHE/debs/previous-$short
  deb=$(ls "$out"/kovra_*.deb 2>/dev/null | head -n 1)
  if [ -n "$deb" ]; then
    echo "$deb"
    return 0
  fi
  if [ ! -e "$src/.git" ]; then
    mkdir -p "$CACHE/src"
    # A cache folder deleted by hand leaves its worktree registered.
    git -C "$REPO" worktree prune
    git -C "$REPO" worktree add --detach "$src" "$commit" >&2 || return 1
  fi
  mkdir -p "$out"
  note "building the previous package ($short)"
  build_tree "$src" "$src/build" -- kovra >&2 || return 1
  (cd "$src" && scripts/package build/kovra "$out") >&2 || return 1
  ls "$out"/kovra_*.deb | head -n 1
}

# This tree's package of kovra_testkey.
current_package() {
  note "building the current package"
  build_tree "$REPO" "$REPO/build" -- kovra kovra_testkey >&2 || return 1
  out=$CACHE/debs/current
  rm -rf "$out"
  mkdir -p "$out"
  (cd "$REPO" && scripts/package build/kovra_testkey "$out") >&2 || return 1
  ls "$out"/kovra_*.deb | head -n 1
}

# The tests' public key as the program holds it: the last 32 bytes of the
# key's DER form, in base64.
test_public_key() {
  openssl pkey -in "$REPO/build/testkey/update-key.pem" -pubout -outform DER | tail -c 32 | base64
}

# A copy of this tree's sources one build level up, built with the tests'
# key; then packed as a signed full update package. Prints the zip's path.
next_level_update() {
  level=$(sed -n 's/^set(KOVRA_BUILD_LEVEL "\([0-9]*\)")$/\1/p' "$REPO/CMakeLists.txt")
  [ -n "$level" ] || { echo "no build level in CMakeLists.txt" >&2; return 1; }
  next=$((level + 1))
  # Made again only when the tree changed: its commit, its changes and the
  # files git does not know yet.
  tree=$(cd "$REPO" && { git rev-parse HEAD; git diff HEAD; git ls-files -z --others --exclude-standard |
    xargs -0 -r sha256sum; } | sha256sum | cut -c1-12)
  zip=$CACHE/debs/next-$tree/update-$next.zip
  if [ -s "$zip" ]; then
    echo "$zip"
    return 0
  fi
  src=$CACHE/src/next
  note "building this tree at level $next for the signed update"
  mkdir -p "$src" "$(dirname "$zip")"
  (cd "$REPO" && git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$src") ||
    return 1
  sed -i "s/^set(KOVRA_BUILD_LEVEL \"$level\")$/set(KOVRA_BUILD_LEVEL \"$next\")/" "$src/CMakeLists.txt"
  build_tree "$src" "$src/build" "-DKOVRA_UPDATE_KEY=$(test_public_key)" -- kovra >&2 || return 1
  "$src/build/kovra" version | grep -q "(Stand $next)" || {
    echo "the level-$next build says: $("$src/build/kovra" version)" >&2
    return 1
  }
  pack_update "$src/build/kovra" "$next" "$zip" || return 1
  echo "$zip"
}

# pack_update PROGRAM LEVEL ZIP: manifest, its Ed25519 signature by the
# tests' key and the program as payload/bin/kovra-amd64.
pack_update() {
  dir=$(mktemp -d)
  mkdir -p "$dir/payload/bin"
  cp "$1" "$dir/payload/bin/kovra-amd64"
  version=$("$1" version | sed -n 's/^[^ ]* \([^ ]*\) (Stand.*/\1/p')
  sum=$(sha256sum "$dir/payload/bin/kovra-amd64" | cut -d' ' -f1)
  printf '{"name":"kovra","type":"full","version":"%s","level":%s,"requires_level":0,"created":"%s","notes":"Prüfung auf dem Server","files":[{"path":"bin/kovra-amd64","sha256":"%s"}]}' \
    "$version" "$2" "$(date --iso-8601=seconds)" "$sum" >"$dir/manifest.json"
  openssl pkeyutl -sign -rawin -inkey "$REPO/build/testkey/update-key.pem" -in "$dir/manifest.json" | base64 -w0 \
    >"$dir/manifest.sig"
  rm -f "$3"
  (cd "$dir" && zip -q -r "$3" manifest.json manifest.sig payload) || { rm -rf "$dir"; return 1; }
  rm -rf "$dir"
}
