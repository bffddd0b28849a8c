# shellcheck shell=bash
# Sourced by the scripts that build the Debian packages away from the
# checkout.
#
# copy_checkout CHECKOUT DEST: copies the checkout's files as git lists
# them (tracked, and untracked but not ignored: changes not yet committed
# included) into the directory DEST, so that a package build there leaves
# the checkout as it is.
copy_checkout() {
    local checkout=$1 dest=$2
    git -C "$checkout" ls-files -z --cached --others --exclude-standard |
        while IFS= read -r -d '' f; do
            if [ -e "$checkout/$f" ] || [ -L "$checkout/$f" ]; then printf '%s\0' "$f"; fi
        done | tar -C "$checkout" --null -T - -cf - | tar -C "$dest" -xf -
}
