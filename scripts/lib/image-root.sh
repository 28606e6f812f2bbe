# shellcheck shell=bash
# Laying out the root of a container image from programs of this machine:
# each program with exactly the shared libraries the dynamic loader gives it,
# and nothing else. Sourced by packaging/make-image.sh and by the container
# stage of the tests.

# Prints the files that the dynamic loader maps for PROGRAM: each library
# ldd resolves, and the loader itself, one path a line, as the program names
# them. Fails when a library is missing.
shared_libraries() {
  local program=$1 listing
  listing=$(ldd "$program") || { echo "ldd cannot read $program" >&2; return 1; }
  if grep 'not found' <<<"$listing" >&2; then
    echo "$program needs libraries that this machine lacks" >&2
    return 1
  fi
  # "name => /path (address)" for a library, "/path (address)" for the
  # loader; linux-vdso.so.1 is the kernel's and has no file.
  awk '$2 == "=>" && $3 ~ /^\// { print $3 } $1 ~ /^\// { print $1 }' <<<"$listing"
}

# Copies PROGRAM into ROOT at DEST (a path inside ROOT), and each file that
# shared_libraries names for it at the path the loader looks for it, its
# contents and mode without symbolic links. Prints the library paths.
copy_program() {
  local root=$1 program=$2 dest=$3 libraries library real
  install -D -m 0755 "$program" "$root$dest" || return 1
  libraries=$(shared_libraries "$program") || return 1
  for library in $libraries; do
    real=$(realpath "$library")
    # With the file's own mode: the kernel runs only a loader that may be
    # executed.
    [ -e "$root$library" ] || install -D -m "$(stat -c %a "$real")" "$real" "$root$library" || return 1
    echo "$library"
  done
}

# Prints the Debian package that holds FILE, a path the loader gave; with a
# merged /usr the package may name it under /usr or by its real path.
owning_package() {
  local file=$1 candidate
  for candidate in "$file" "/usr$file" "$(realpath "$file")"; do
    dpkg-query -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p' | grep . && return 0
  done
  echo "no Debian package holds $file" >&2
  return 1
}

# Copies the copyright files of the packages that hold the libraries listed
# in LIST (a file, a path a line) into ROOT's /usr/share/doc, as Debian
# systems keep them: whoever gets the image gets the libraries' licences.
copy_copyrights() {
  local root=$1 list=$2 library package
  while read -r library; do
    package=$(owning_package "$library") || return 1
    package=${package%%:*}
    [ -f "/usr/share/doc/$package/copyright" ] || { echo "$package has no copyright file" >&2; return 1; }
    install -D -m 0644 "/usr/share/doc/$package/copyright" "$root/usr/share/doc/$package/copyright" || return 1
  done <"$list"
}
